// ARP: the IPv4 instance of the neighbour engine and the ARP packets.
//
// The engine (net/core/neighbour.cpp) owns states, timers, queues and
// garbage collection; this file decides per new entry whether ARP is needed
// at all, sends the solicitations with the source the "arp_announce" level
// allows, builds and sends ARP packets, and runs the receive state machine:
// answering for local addresses and as a proxy, and learning senders.
//
// Contexts: receive and solicitation run in softirq context under RCU; the
// constructor runs where the engine creates the entry; the notifier under
// RTNL. Entry references taken here are dropped before return.
#include <orvek/arp.h>
#include <orvek/export.h>

#include <orvek/dst.h>
#include <orvek/dst_metadata.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/in6.h>
#include <orvek/inetdevice.h>
#include <orvek/ip.h>
#include <orvek/ip_fib.h>
#include <orvek/l3mdev.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/notifier.h>
#include <orvek/printk.h>
#include <orvek/err.h>
#include <orvek/flow.h>
#include <orvek/route.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>

#include "arp_internal.h"

namespace orvek {

namespace {

bool arp_key_eq(const neighbour* n, const void* pkey) { return memcmp(n->key, pkey, 4) == 0; }

int arp_is_multicast(const void* pkey)
{
    be32 a;
    memcpy(&a, pkey, 4);
    return ipv4_is_multicast(a);
}

int arp_constructor(neighbour* neigh);
void arp_solicit(neighbour* neigh, sk_buff* skb);
void arp_error_report(neighbour* neigh, sk_buff* skb);

constexpr neigh_ops arp_resolve_ops = {
    .family = AF_INET,
    .solicit = arp_solicit,
    .error_report = arp_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_connected_output,
};

constexpr neigh_ops arp_hdrcache_ops = {
    .family = AF_INET,
    .solicit = arp_solicit,
    .error_report = arp_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_resolve_output,
};

constexpr neigh_ops arp_noresolve_ops = {
    .family = AF_INET,
    .output = neigh_direct_output,
    .connected_output = neigh_direct_output,
};

}  // namespace

static_assert(NEIGH_VAR_DATA_MAX == 14, "the defaults below list every parameter in order");

u32 arp_hash(const void* pkey, const net_device* dev, const u32* hash_rnd)
{
    u32 key;
    __builtin_memcpy(&key, pkey, 4);  // one load in line, at any alignment
    u32 val = key ^ u32(reinterpret_cast<uintptr_t>(dev));
    return val * hash_rnd[0];
}

neigh_table arp_tbl = {
    .family = AF_INET,
    .entry_bytes = 0,
    .key_length = 4,
    .link_protocol = cpu_to_be16(ETH_P_IP),
    .hash_fn = arp_hash,
    .key_equal = arp_key_eq,
    .ctor = arp_constructor,
    .proxy_resend = parp_redo,
    .key_is_multicast = arp_is_multicast,
    .name = "arp_cache",
    .defaults = {
        .table_link = {},
        .table = &arp_tbl,
        .is_dead = 0,
        .refs = {},
        .rcu_link = {},
        .reachable_jiffies = 30 * HZ,
        .proxy_queued = 0,
        // In the order of neigh_var_index.
        .values = {
            3,  // NEIGH_VAR_MCAST_SOLICIT
            3,  // NEIGH_VAR_UCAST_SOLICIT
            0,  // NEIGH_VAR_APP_SOLICIT
            0,  // NEIGH_VAR_MCAST_RESOLICIT
            1 * HZ,  // NEIGH_VAR_RETRANS_TIME
            30 * HZ,  // NEIGH_VAR_BASE_REACHABLE_TIME
            5 * HZ,  // NEIGH_VAR_DELAY_PROBE_TIME
            500,  // NEIGH_VAR_INTERVAL_PROBE_TIME_MS (milliseconds)
            60 * HZ,  // NEIGH_VAR_GC_STALETIME
            180224,  // NEIGH_VAR_QUEUE_LEN_BYTES
            64,  // NEIGH_VAR_PROXY_QLEN
            1 * HZ,  // NEIGH_VAR_ANYCAST_DELAY
            (8 * HZ) / 10,  // NEIGH_VAR_PROXY_DELAY
            1 * HZ,  // NEIGH_VAR_LOCKTIME
        },
        .values_set = 0,
    },
    .parms_all = {},
    .gc_interval = 30 * HZ,
    .gc_thresh1 = 128,
    .gc_thresh2 = 512,
    .gc_thresh3 = 1024,
};

// ---- Multicast mapping ----

int arp_mc_map(be32 addr, u8* haddr, net_device* dev, int dir)
{
    u32 a = be32_to_cpu(addr);
    switch (dev->type) {
    case ARPHRD_ETHER:
    case ARPHRD_FDDI:
    case ARPHRD_IEEE802:
        haddr[0] = 0x01;
        haddr[1] = 0x00;
        haddr[2] = 0x5e;
        haddr[3] = u8((a >> 16) & 0x7f);
        haddr[4] = u8(a >> 8);
        haddr[5] = u8(a);
        return 0;
    case ARPHRD_INFINIBAND: {
        const u8* bc = dev->broadcast;
        const u8 ib[20] = {0x00, 0xff, 0xff, 0xff, 0xff, u8(0x10 | (bc[5] & 0x0f)), 0x40, 0x1b, bc[8], bc[9],
                           0x00, 0x00, 0, 0, 0, 0, u8((a >> 24) & 0x0f), u8(a >> 16), u8(a >> 8), u8(a)};
        memcpy(haddr, ib, sizeof(ib));
        return 0;
    }
    case ARPHRD_IPGRE: {
        static constexpr u8 zero[4] = {};
        if (memcmp(dev->broadcast, zero, 4))
            memcpy(haddr, dev->broadcast, 4);
        else
            memcpy(haddr, &addr, 4);
        return 0;
    }
    default:
        if (dir) {
            memcpy(haddr, dev->broadcast, dev->addr_len);
            return 0;
        }
    }
    return -EINVAL;
}

namespace {

// ---- Constructor ----

int arp_constructor(neighbour* neigh)
{
    net_device* dev = neigh->device;
    if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
        memset(neigh->key, 0, 4);
    be32 addr;
    memcpy(&addr, neigh->key, 4);

    {
        rcu_read_guard rcu;
        in_device* in_dev = __in_dev_get_rcu(dev);
        if (!in_dev)
            return -EINVAL;
        neigh->addr_type = u8(inet_addr_type_dev_table(dev_net(dev), dev, addr));
        neigh_parms* parms = in_dev->arp_parms;
        if (parms) {
            // The reference moves from the table defaults, which the table
            // itself keeps alive, to the device's set.
            refcount_inc(&parms->refs);
            refcount_dec(&neigh->params->refs);
            neigh->params = parms;
        }
    }

    if (!dev->header_ops) {
        neigh->state = NUD_NO_RESOLVE;
        neigh->family_ops = &arp_noresolve_ops;
        neigh->output_fn = neigh_direct_output;
        return 0;
    }
    if (neigh->addr_type == RTN_MULTICAST) {
        neigh->state = NUD_NO_RESOLVE;
        arp_mc_map(addr, neigh->ha, dev, 1);
    } else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
        neigh->state = NUD_NO_RESOLVE;
        memcpy(neigh->ha, dev->dev_addr, dev->addr_len < 32 ? dev->addr_len : 32);
    } else if (neigh->addr_type == RTN_BROADCAST || (dev->flags & IFF_POINTOPOINT)) {
        neigh->state = NUD_NO_RESOLVE;
        memcpy(neigh->ha, dev->broadcast, dev->addr_len < 32 ? dev->addr_len : 32);
    }
    neigh->family_ops = dev->header_ops->cache ? &arp_hdrcache_ops : &arp_resolve_ops;
    neigh->output_fn = (neigh->state & NUD_USABLE) ? neigh->family_ops->connected_output : neigh->family_ops->output;
    return 0;
}

// ---- Solicitation ----

// The source of a request for target: the waiting packet's when the
// announce level allows it, else the device's choice.
be32 arp_solicit_source(in_device* in_dev, net_device* dev, be32 target, sk_buff* skb)
{
    struct net* net = dev_net(dev);
    be32 saddr{};
    switch (IN_DEV_ARP_ANNOUNCE(in_dev)) {
    case 1:
        if (skb && inet_addr_type_dev_table(net, dev, ip_hdr(skb)->saddr) == RTN_LOCAL &&
            inet_addr_onlink(in_dev, target, ip_hdr(skb)->saddr))
            saddr = ip_hdr(skb)->saddr;
        break;
    case 2:
        break;
    default:
        if (skb && inet_addr_type_dev_table(net, dev, ip_hdr(skb)->saddr) == RTN_LOCAL)
            saddr = ip_hdr(skb)->saddr;
        break;
    }
    if (!u32(saddr))
        saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);
    return saddr;
}

void arp_solicit(neighbour* neigh, sk_buff* skb)
{
    net_device* dev = neigh->device;
    be32 target;
    memcpy(&target, neigh->key, 4);
    be32 saddr;
    {
        rcu_read_guard rcu;
        in_device* in_dev = __in_dev_get_rcu(dev);
        if (!in_dev)
            return;
        saddr = arp_solicit_source(in_dev, dev, target, skb);
    }

    int probes = atomic_read(&neigh->probe_count);
    int ucast = neigh_var(neigh->params, NEIGH_VAR_UCAST_SOLICIT);
    u8 dst_ha[32];
    const u8* dst_hw = nullptr;
    if (probes < ucast) {
        unsigned seq;
        do {
            seq = read_seqbegin(&neigh->ha_seq);
            memcpy(dst_ha, neigh->ha, dev->addr_len);
        } while (read_seqretry(&neigh->ha_seq, seq));
        dst_hw = dst_ha;
    } else if (probes < ucast + neigh_var(neigh->params, NEIGH_VAR_APP_SOLICIT)) {
        neigh_app_ns(neigh);
        return;
    }
    dst_entry* dst = nullptr;
    if (skb && !(dev->priv_flags & IFF_XMIT_DST_RELEASE))
        dst = skb_dst(skb);
    arp_send_dst(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dst_hw, dev->dev_addr, nullptr, dst);
}

void arp_error_report(neighbour*, sk_buff* skb)
{
    dst_entry* dst = skb_dst(skb);
    if (dst && dst->family_ops && dst->family_ops->link_failure)
        dst->family_ops->link_failure(skb);
    kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_FAILED);
}

}  // namespace

// ---- Invalidation and device events ----

int arp_invalidate(net_device* dev, be32 ip, bool force)
{
    neighbour* neigh = neigh_lookup(&arp_tbl, &ip, dev);
    if (!neigh)
        return -ENXIO;
    if ((neigh->state & NUD_USABLE) && !force) {
        neigh_release(neigh);
        return 0;
    }
    int err = 0;
    if (neigh->state & ~NUD_NO_RESOLVE)
        err = neigh_update(neigh, nullptr, NUD_UNREACHABLE, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0);
    write_lock_bh(&arp_tbl.table_lock);
    neigh_release(neigh);
    neigh_remove_one(neigh, &arp_tbl);
    write_unlock_bh(&arp_tbl.table_lock);
    return err;
}

void arp_ifdown(net_device* dev) { neigh_ifdown(&arp_tbl, dev); }

int arp_netdev_event(notifier_block*, unsigned long event, void* ptr)
{
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    switch (event) {
    case NETDEV_CHANGEADDR:
        neigh_changeaddr(&arp_tbl, dev);
        rt_cache_flush(dev_net(dev));
        break;
    case NETDEV_CHANGE: {
        auto* change_info = static_cast<const netdev_notifier_change_info*>(ptr);
        if (change_info->flags_changed & IFF_NOARP)
            neigh_changeaddr(&arp_tbl, dev);
        in_device* in_dev = __in_dev_get_rtnl(dev);
        bool evict = !in_dev || IN_DEV_ARP_EVICT_NOCARRIER(in_dev);
        if (evict && !netif_carrier_ok(dev))
            neigh_carrier_down(&arp_tbl, dev);
        break;
    }
    default:
        break;
    }
    return NOTIFY_DONE;
}

// ---- Building and sending ----

sk_buff* arp_create(int type, int ptype, be32 dest_ip, net_device* dev, be32 src_ip, const unsigned char* dest_hw,
                    const unsigned char* src_hw, const unsigned char* target_hw)
{
    int hlen = arp_ll_reserved_space(dev);
    int tlen = dev->needed_tailroom;
    int alen = arp_hdr_len(dev);
    sk_buff* skb = alloc_skb(unsigned(alen + hlen + tlen), GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb_reserve(skb, hlen);
    skb_reset_network_header(skb);
    auto* arp = static_cast<arphdr*>(skb_put(skb, unsigned(alen)));
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_ARP);
    if (!src_hw)
        src_hw = dev->dev_addr;
    if (!dest_hw)
        dest_hw = dev->broadcast;
    if (!dev->header_ops || !dev->header_ops->create ||
        dev->header_ops->create(skb, dev, u16(ptype), dest_hw, src_hw, skb->len) < 0) {
        kfree_skb(skb);
        return nullptr;
    }
    arp->ar_hrd = cpu_to_be16(dev->type);
    arp->ar_pro = cpu_to_be16(dev->type == ARPHRD_AX25 ? 0x00CC : ETH_P_IP);
    arp->ar_hln = dev->addr_len;
    arp->ar_pln = 4;
    arp->ar_op = cpu_to_be16(u16(type));
    u8* p = reinterpret_cast<u8*>(arp + 1);
    memcpy(p, src_hw, dev->addr_len);
    p += dev->addr_len;
    memcpy(p, &src_ip, 4);
    p += 4;
    if (dev->type != ARPHRD_IEEE1394) {
        if (target_hw)
            memcpy(p, target_hw, dev->addr_len);
        else
            memset(p, 0, dev->addr_len);
        p += dev->addr_len;
    }
    memcpy(p, &dest_ip, 4);
    return skb;
}

namespace {

int arp_xmit_finish(struct net*, struct sock*, sk_buff* skb) { return dev_queue_xmit(skb); }

}  // namespace

void arp_xmit(sk_buff* skb)
{
    NF_HOOK(NFPROTO_ARP, NF_ARP_OUT, dev_net(skb->dev), nullptr, skb, nullptr, skb->dev, arp_xmit_finish);
}

void arp_send_dst(int type, int ptype, be32 dest_ip, net_device* dev, be32 src_ip, const unsigned char* dest_hw,
                  const unsigned char* src_hw, const unsigned char* target_hw, dst_entry* dst)
{
    if (dev->flags & IFF_NOARP)
        return;
    sk_buff* skb = arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
    if (!skb)
        return;
    if (dst) {
        dst_hold(dst);
        skb_dst_set(skb, dst);
    }
    arp_xmit(skb);
}

void arp_send(int type, int ptype, be32 dest_ip, net_device* dev, be32 src_ip, const unsigned char* dest_hw,
              const unsigned char* src_hw, const unsigned char* target_hw)
{
    arp_send_dst(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw, nullptr);
}

// ---- Receiving ----

namespace {

// May this host answer a request for tip from sip on in_dev?
bool arp_ignore(in_device* in_dev, be32 sip, be32 tip)
{
    struct net* net = dev_net(in_dev->dev);
    int scope;
    switch (IN_DEV_ARP_IGNORE(in_dev)) {
    case 0:
        return false;
    case 1:
        sip = be32{};
        scope = RT_SCOPE_HOST;
        break;
    case 2:
        scope = RT_SCOPE_HOST;
        break;
    case 3:
        sip = be32{};
        scope = RT_SCOPE_LINK;
        in_dev = nullptr;
        break;
    case 4:
    case 5:
    case 6:
    case 7:
        return false;
    case 8:
        return true;
    default:
        return false;
    }
    return !u32(inet_confirm_addr(net, in_dev, sip, tip, scope));
}

// May a new entry be created for sip?
bool arp_accept(in_device* in_dev, be32 sip)
{
    struct net* net = dev_net(in_dev->dev);
    switch (IN_DEV_ARP_ACCEPT(in_dev)) {
    case 1:
        return true;
    case 2:
        return u32(inet_confirm_addr(net, in_dev, sip, be32{}, RT_SCOPE_LINK)) != 0;
    default:
        return false;
    }
}

// The filter rejects (true) unless the route back to sip leaves through dev.
bool arp_filter(be32 sip, be32 tip, net_device* dev)
{
    ipv4_flow fl4{};
    fl4.daddr = sip;
    fl4.saddr = tip;
    fl4.flowi4_oif = l3mdev_master_ifindex_rcu(dev);
    fl4.flowi4_iif = LOOPBACK_IFINDEX;
    rtable* rt = ip_route_output_key(dev_net(dev), &fl4);
    if (IS_ERR(rt))
        return true;
    bool reject = rt->dst.device != dev;
    ip_rt_put(rt);
    return reject;
}

void arp_reply(net_device* dev, be32 tip, be32 sip, const u8* sha, dst_entry* reply_dst)
{
    arp_send_dst(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha, reply_dst);
}

bool arp_hw_ok(const net_device* dev, const arphdr* arp)
{
    u16 hrd = be16_to_cpu(arp->ar_hrd);
    u16 pro = be16_to_cpu(arp->ar_pro);
    switch (dev->type) {
    case ARPHRD_ETHER:
    case ARPHRD_FDDI:
    case ARPHRD_IEEE802:
        return (hrd == ARPHRD_ETHER || hrd == ARPHRD_IEEE802) && pro == ETH_P_IP;
    case ARPHRD_AX25:
        return hrd == ARPHRD_AX25 && pro == 0x00CC;
    case ARPHRD_NETROM:
        return hrd == ARPHRD_NETROM && pro == 0x00CC;
    default:
        return hrd == dev->type && pro == ETH_P_IP;
    }
}

neigh_proxy_cb* arp_proxy_cb(sk_buff* skb) { return reinterpret_cast<neigh_proxy_cb*>(skb->cb); }

// Whether this host answers the request for tip from sip as a proxy;
// out_dev is the device of the route toward tip.
bool arp_proxy_answers(in_device* in_dev, net_device* dev, net_device* out_dev, be32 sip, be32 tip)
{
    struct net* net = dev_net(dev);
    if (out_dev != dev) {
        if (IN_DEV_PROXY_ARP(in_dev)) {
            int imi = IN_DEV_MEDIUM_ID(in_dev);
            if (imi == 0)
                return true;
            if (imi != -1) {
                in_device* out_in_dev = __in_dev_get_rcu(out_dev);
                int omi = out_in_dev ? IN_DEV_MEDIUM_ID(out_in_dev) : -1;
                if (out_in_dev && omi != imi && omi != -1)
                    return true;
            }
        }
        return pneigh_lookup(&arp_tbl, net, &tip, dev, 0) != nullptr;
    }
    return sip != tip && IN_DEV_PROXY_ARP_PVLAN(in_dev);
}

}  // namespace

int arp_process(struct net* net, struct sock*, sk_buff* skb)
{
    net_device* dev = skb->dev;
    in_device* in_dev = __in_dev_get_rcu(dev);
    arphdr* arp = arp_hdr(skb);
    dst_entry* reply_dst = nullptr;
    if (!in_dev || !arp_hw_ok(dev, arp))
        goto out_free_skb;
    {
        u16 op = be16_to_cpu(arp->ar_op);
        if (op != ARPOP_REPLY && op != ARPOP_REQUEST)
            goto out_free_skb;

        // Unpack the addresses.
        u8* p = reinterpret_cast<u8*>(arp + 1);
        const u8* sha = p;
        p += dev->addr_len;
        be32 sip, tip;
        memcpy(&sip, p, 4);
        p += 4;
        const u8* tha = nullptr;
        if (dev->type != ARPHRD_IEEE1394) {
            tha = p;
            p += dev->addr_len;
        }
        memcpy(&tip, p, 4);
        if (dev->type == ARPHRD_DLCI)
            sha = dev->broadcast;

        if (ipv4_is_multicast(tip) || (!IN_DEV_NET_ROUTE_LOCALNET(in_dev, net) && ipv4_is_loopback(tip)))
            goto out_free_skb;
        if (sip == tip && IN_DEV_ORCONF(in_dev, DROP_GRATUITOUS_ARP))
            goto out_free_skb;

        // A request that came through a tunnel is answered back through it.
        if (op == ARPOP_REQUEST && skb_metadata_dst(skb)) {
            metadata_dst* md = iptunnel_metadata_reply(skb_metadata_dst(skb), GFP_ATOMIC);
            if (md)
                reply_dst = &md->dst;
        }

        // Address-conflict probes are answered and teach nothing.
        if (!u32(sip)) {
            if (op == ARPOP_REQUEST && inet_addr_type_dev_table(net, dev, tip) == RTN_LOCAL &&
                !arp_ignore(in_dev, sip, tip))
                arp_send_dst(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha, reply_dst);
            goto out_consume_skb;
        }

        if (op == ARPOP_REQUEST) {
            // The input route attached to the packet says what tip is here.
            if (!ip_route_input_noref(skb, tip, sip, 0, dev)) {
                rtable* rt = skb_rtable(skb);
                if (rt->rt_type == RTN_LOCAL) {
                    bool dont_send = arp_ignore(in_dev, sip, tip);
                    if (!dont_send && IN_DEV_ARPFILTER(in_dev))
                        dont_send = arp_filter(sip, tip, dev);
                    if (!dont_send) {
                        neighbour* n = neigh_event_ns(&arp_tbl, sha, &sip, dev);
                        if (n) {
                            arp_reply(dev, tip, sip, sha, reply_dst);
                            neigh_release(n);
                        }
                    }
                    goto out_consume_skb;
                }
                if (IN_DEV_FORWARD(in_dev) && rt->rt_type == RTN_UNICAST &&
                    arp_proxy_answers(in_dev, dev, rt->dst.device, sip, tip)) {
                    neighbour* n = neigh_event_ns(&arp_tbl, sha, &sip, dev);
                    if (n)
                        neigh_release(n);
                    if ((arp_proxy_cb(skb)->flags & 1) || skb->pkt_type == PACKET_HOST ||
                        neigh_var(in_dev->arp_parms, NEIGH_VAR_PROXY_DELAY) == 0) {
                        arp_reply(dev, tip, sip, sha, reply_dst);
                    } else {
                        pneigh_enqueue(&arp_tbl, in_dev->arp_parms, skb);
                        dst_release(reply_dst);
                        return NET_RX_SUCCESS;
                    }
                    goto out_consume_skb;
                }
            }
        } else if (!u32(sip)) {
            goto out_consume_skb;
        }

        // Learning.
        neighbour* n = __ipv4_neigh_lookup(dev, u32(sip));
        bool is_garp = false;
        unsigned addr_type = unsigned(-1);
        if (n || arp_accept(in_dev, sip)) {
            is_garp = tip == sip;
            if (is_garp && op == ARPOP_REPLY)
                is_garp = tha && !memcmp(tha, sha, dev->addr_len);
            if (is_garp) {
                addr_type = inet_addr_type_dev_table(net, dev, sip);
                is_garp = addr_type == RTN_UNICAST;
            }
        }
        if (!n && arp_accept(in_dev, sip)) {
            if (is_garp || (op == ARPOP_REPLY && (addr_type == RTN_UNICAST ||
                                                   (addr_type == unsigned(-1) &&
                                                    inet_addr_type_dev_table(net, dev, sip) == RTN_UNICAST)))) {
                n = __neigh_create(&arp_tbl, &sip, dev, true);
                if (IS_ERR(n))
                    n = nullptr;
            }
        }
        if (n) {
            bool override = time_after(jiffies, n->updated_at + unsigned(neigh_var(n->params, NEIGH_VAR_LOCKTIME))) ||
                            is_garp;
            u8 state = (op == ARPOP_REPLY && skb->pkt_type == PACKET_HOST) ? NUD_CONFIRMED : NUD_AGED;
            neigh_update(n, sha, state, override ? NEIGH_UPD_OVERRIDE : 0, 0);
            neigh_release(n);
        }
    }
out_consume_skb:
    consume_skb(skb);
    dst_release(reply_dst);
    return NET_RX_SUCCESS;
out_free_skb:
    kfree_skb(skb);
    return NET_RX_DROP;
}

void parp_redo(sk_buff* skb) { arp_process(dev_net(skb->dev), nullptr, skb); }

int arp_rcv(sk_buff* skb, net_device* dev, packet_type*, net_device*)
{
    if ((dev->flags & IFF_NOARP) || skb->pkt_type == PACKET_OTHERHOST || skb->pkt_type == PACKET_LOOPBACK) {
        consume_skb(skb);
        return NET_RX_SUCCESS;
    }
    if (skb_shared(skb)) {
        sk_buff* nskb = skb_clone(skb, GFP_ATOMIC);
        if (!nskb) {
            kfree_skb(skb);
            return NET_RX_DROP;
        }
        consume_skb(skb);
        skb = nskb;
    }
    if (!pskb_may_pull(skb, unsigned(arp_hdr_len(dev))))
        goto freeskb;
    {
        const arphdr* arp = arp_hdr(skb);
        if (arp->ar_hln != dev->addr_len || arp->ar_pln != 4)
            goto freeskb;
    }
    memset(skb->cb, 0, sizeof(neigh_proxy_cb));
    return NF_HOOK(NFPROTO_ARP, NF_ARP_IN, dev_net(dev), nullptr, skb, dev, nullptr, arp_process);
freeskb:
    kfree_skb(skb);
    return NET_RX_DROP;
}

EXPORT_SYMBOL(arp_create);
EXPORT_SYMBOL(arp_ifdown);
EXPORT_SYMBOL(arp_invalidate);
EXPORT_SYMBOL(arp_mc_map);
EXPORT_SYMBOL(arp_send);
EXPORT_SYMBOL(arp_tbl);
EXPORT_SYMBOL(arp_xmit);

}  // namespace orvek
