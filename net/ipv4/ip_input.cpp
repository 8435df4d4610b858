// IPv4 receive: header validation, the PRE_ROUTING and LOCAL_IN hook
// points, early demultiplexing, the input route, receive-side options, the
// batched (list) receive path, local delivery through the protocol table and
// the router-alert socket list.
//
// No IPv4 statistics are kept; the only counter touched is the receiving
// device's core counter of frames dropped as addressed to another host.
#include <orvek/errno.h>
#include <orvek/in_abi.h>
#include <orvek/inet_frag.h>
#include <orvek/inetdevice.h>
#include <orvek/ip_fib.h>
#include <orvek/ip_options.h>
#include <orvek/ip.h>
#include <orvek/ipv6_sock.h>
#include <orvek/l3mdev.h>
#include <orvek/net_namespace.h>
#include <orvek/netfilter.h>
#include <orvek/printk.h>
#include <orvek/raw.h>
#include <orvek/route.h>
#include <orvek/slab.h>
#include <orvek/timekeeping.h>
#include <orvek/sock.h>
#include <orvek/tcp.h>
#include <orvek/udp.h>

#include "ip_internal.h"

namespace orvek {

namespace {

// Packets arrive singly through ip_rcv or as a list through ip_list_rcv. Both ways validate the
// header in ip_rcv_core, pass PRE_ROUTING and get a route in ip_rcv_finish_core before the route's
// input function takes over. Local delivery starts in ip_local_deliver, which reassembles, passes
// LOCAL_IN and calls the protocol's handler. A null skb or NET_RX_DROP from a step means the
// packet is no longer the caller's. Router-alert sockets are kept on a list per namespace, changed
// under ra_mutex and walked under RCU.
constexpr unsigned IP_FRAG_FIELD_MASK = 0x3fff;  // MF and the offset

// One of the two settings is enough. Without an in_device the namespace-wide one decides alone.
bool devconf_on(const in_device* in_dev, const net* net, int index)
{
    return ipv4_devconf_get(net->ipv4.devconf_all, index) || (in_dev && ipv4_devconf_get(&in_dev->cnf, index));
}

// The stricter counterpart of devconf_on: both settings must be on, and a missing in_device counts
// as off.
bool devconf_both(const in_device* in_dev, const net* net, int index)
{
    return ipv4_devconf_get(net->ipv4.devconf_all, index) && in_dev && ipv4_devconf_get(&in_dev->cnf, index);
}

// Receive-side options: a private head when the data is shared, parsing,
// the source-route policy and receive source routing. True keeps the packet.
bool ip_rcv_options(sk_buff* skb, net_device* dev)
{
    // Option handling may write into the header, which must not show up in clones sharing the
    // data. The header pointer is taken afterwards because this step can move the header.
    if (skb_unclone(skb, GFP_ATOMIC))
        return false;
    iphdr* iph = ip_hdr(skb);
    ip_opts* opt = &IPCB(skb)->opt;
    // The header length is at most 15 words, so this is at most 60 - 20 = 40 and fits the u8.
    opt->opt_len = u8(iph_ihl(iph) * 4 - sizeof(iphdr));
    if (ip_options_compile(dev_net(dev), opt, skb))
        return false;
    if (opt->srr_off) {
        in_device* in_dev = __in_dev_get_rcu(dev);
        if (in_dev) {
            net* net = dev_net(dev);
            if (!devconf_both(in_dev, net, IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE)) {
                if (devconf_on(in_dev, net, IPV4_DEVCONF_LOG_MARTIANS) && net_ratelimit())
                    pr_info("IPv4: source route option %pI4 -> %pI4\n", &iph->saddr, &iph->daddr);
                return false;
            }
        }
        if (ip_options_rcv_srr(skb, dev))
            return false;
    }
    return true;
}

// A realm-classified route counts the packet out of its source realm and
// into its destination realm.
void ip_rt_account(const dst_entry* dst, const sk_buff* skb)
{
    u32 realms = dst->class_id;
    if (!realms)
        return;
    ip_rt_acct_record* acct = ip_rt_acct;
    // The low half of class_id picks the record for outgoing counts and the high half the one for
    // incoming, each cut to eight bits. With 0x00020005, a 100-byte packet adds 100 to o_bytes of
    // record 5 and to i_bytes of record 2.
    acct[realms & 0xff].o_packets++;
    acct[realms & 0xff].o_bytes += skb->len;
    acct[(realms >> 16) & 0xff].i_packets++;
    acct[(realms >> 16) & 0xff].i_bytes += skb->len;
}

// The hint of the next run: none with custom rules, broadcast routes or
// multipath choices.
sk_buff* ip_extract_route_hint(const net* net, sk_buff* skb, int rt_type)
{
    if (net_fib(net)->fib_has_custom_rules || rt_type == RTN_BROADCAST || (IPCB(skb)->cb_flags & IP4CB_MULTIPATH))
        return nullptr;
    return skb;
}

void ip_list_rcv_finish(net* net, list_head* head)
{
    // The first callback routes a packet with the help of the current hint; false means it was
    // dropped and already freed. The second runs on a routed packet, as it needs the dst to judge
    // whether it can serve as the next hint.
    ip_list_rcv_finish_runs(
        head, AF_INET,
        [&](sk_buff* skb, sk_buff* hint) { return ip_rcv_finish_core(net, skb, skb->dev, hint) != NET_RX_DROP; },
        [&](sk_buff* skb) { return ip_extract_route_hint(net, skb, dst_rtable(skb_dst(skb))->rt_type); });
}

void ip_sublist_rcv(list_head* head, net_device* dev, net* net)
{
    // ip_rcv_finish is the continuation for packets that a hook takes off the list and later lets
    // go on singly. Those still on the list are finished together below.
    nf_hook_list_pre_routing(head, NFPROTO_IPV4, dev, net, ip_rcv_finish);
    ip_list_rcv_finish(net, head);
}

int ip_local_deliver_finish(net* net, struct sock*, sk_buff* skb)
{
    // The flag marks tstamp as a delivery time rather than a receive time, which a receiver must
    // not see. It gives way to the current time if anyone uses timestamps, else to 0.
    if (skb->mono_tstamp) {
        skb->mono_tstamp = 0;
        skb->tstamp = net_timestamp_users() ? ktime_get_real() : 0;
    }
    // Protocol handlers expect the data to start at their own header. ip_hdr still works
    // afterwards, since it goes by the recorded network header.
    skb_pull(skb, ip_network_header_len(skb));
    rcu_read_guard rcu;
    ip_protocol_deliver_rcu(net, skb, ip_hdr(skb)->protocol);
    return 0;
}

// Runs after a grace period, when no walker of the chain can still be using the entry or its
// socket. The reference dropped here is the one ip_ra_control took with sock_hold.
void ip_ra_destroy_rcu(rcu_callback* head)
{
    ra_entry* ra = container_of(head, ra_entry, rcu);
    sock_put(ra->saved_sk);
    kfree(ra);
}

}  // namespace

// ---- Header validation ----

sk_buff* ip_rcv_core(sk_buff* skb, net* net)
{
    (void)net;
    if (skb->pkt_type == PACKET_OTHERHOST) {
        dev_core_stats_rx_otherhost_dropped_inc(skb->dev);
        kfree_skb_reason(skb, SKB_DROP_REASON_OTHERHOST);
        return nullptr;
    }
    // The steps below change the skb and its control block, so a shared one is replaced by a
    // private copy. On null there is nothing left to free.
    skb = ip_share_check(skb, GFP_ATOMIC);
    if (!skb)
        return nullptr;

    skb_drop_reason drop_reason = SKB_DROP_REASON_IP_INHDR;
    if (!pskb_may_pull(skb, sizeof(iphdr)))
        goto drop;
    {
        const iphdr* iph = ip_hdr(skb);
        if (iph_ihl(iph) < 5 || iph_version(iph) != 4)
            goto drop;
        unsigned hlen = iph_ihl(iph) * 4;
        if (!pskb_may_pull(skb, hlen))
            goto drop;
        // pskb_may_pull can reallocate the head, so the pointer read before it may be stale.
        iph = ip_hdr(skb);
        // Summed with the checksum field included, an intact header folds to 0.
        if (ip_fast_csum(iph, iph_ihl(iph)) != 0) {
            drop_reason = SKB_DROP_REASON_IP_CSUM;
            goto drop;
        }
        unsigned len = be16_to_cpu(iph->tot_len);
        // A merged TCP packet can be larger than the 16-bit tot_len can express and then carries 0
        // there. Its length is taken from the skb instead.
        if (len == 0 && skb_is_gso(skb) && (skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)))
            len = skb->len - unsigned(skb_network_offset(skb));
        if (skb->len < len) {
            drop_reason = SKB_DROP_REASON_PKT_TOO_SMALL;
            goto drop;
        }
        if (len < hlen)
            goto drop;
        // Short Ethernet frames are padded: a 40-byte packet arrives with 46 bytes of payload. The
        // six surplus bytes have to go, or upper layers would take them for data.
        if (pskb_trim_rcsum(skb, len)) {
            drop_reason = SKB_DROP_REASON_NOT_SPECIFIED;
            goto drop;
        }
        skb->transport_header = u16(skb->network_header + hlen);
        // Whatever the lower layer left in the control block would otherwise be read as IP options
        // and flags. in_ifindex is therefore set after the clearing.
        clear_record(IPCB(skb));
        IPCB(skb)->in_ifindex = skb->iif;
        // A socket assigned ahead of the lookup is kept for the demultiplexer; any other tie to a
        // socket ends here.
        if (!ip_skb_sk_is_prefetched(skb))
            skb_orphan(skb);
        return skb;
    }
drop:
    kfree_skb_reason(skb, drop_reason);
    return nullptr;
}

int ip_rcv(sk_buff* skb, net_device* dev, packet_type*, net_device*)
{
    net* net = dev_net(dev);
    skb = ip_rcv_core(skb, net);
    if (!skb)
        return NET_RX_DROP;
    return NF_HOOK(NFPROTO_IPV4, NF_INET_PRE_ROUTING, net, nullptr, skb, dev, nullptr, ip_rcv_finish);
}

void ip_list_rcv(list_head* head, packet_type*, net_device*)
{
    ip_list_rcv_runs(
        head, [](sk_buff* skb, net_device*, net* net) { return ip_rcv_core(skb, net); }, ip_sublist_rcv);
}

// ---- After PRE_ROUTING ----

int ip_rcv_finish_core(net* net, sk_buff* skb, net_device* dev, const sk_buff* hint)
{
    const iphdr* iph = ip_hdr(skb);
    int err = 0;
    skb_drop_reason drop_reason = SKB_DROP_REASON_NOT_SPECIFIED;

    // The hint is an earlier packet of the same list that already has its route. Equal destination
    // and tos allow that route to be reused without a full lookup; the source may differ and is
    // passed along.
    if (hint && !skb_dst(skb) && ip_hdr(hint)->daddr == iph->daddr && ip_hdr(hint)->tos == iph->tos) {
        err = ip_route_use_hint(skb, iph->daddr, iph->saddr, iph->tos, dev, hint);
        if (err)
            goto drop_error;
    }

    // Fragments are left out because those after the first carry no ports. The mask omits DF
    // (0x4000), so an unfragmented packet with DF set still qualifies.
    if (READ_ONCE(net->ipv4.sysctl_ip_early_demux) && !skb_dst(skb) && !skb->sk &&
        !(be16_to_cpu(iph->frag_off) & IP_FRAG_FIELD_MASK)) {
        if (iph->protocol == IPPROTO_TCP && READ_ONCE(net->ipv4.sysctl_tcp_early_demux)) {
            tcp_v4_early_demux(skb);
            // Early demultiplexing may pull more data into the head and move it, so the header
            // pointer is read again.
            iph = ip_hdr(skb);
        } else if (iph->protocol == IPPROTO_UDP && READ_ONCE(net->ipv4.sysctl_udp_early_demux)) {
            err = udp_v4_early_demux(skb);
            if (err)
                goto drop_error;
            iph = ip_hdr(skb);
        }
    }

    if (!skb_valid_dst(skb)) {
        err = ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, dev);
        if (err)
            goto drop_error;
    } else {
        // The route came from the hint, early demultiplexing or a hook, so the input lookup was
        // skipped and the device's NOPOLICY setting has to be applied here.
        in_device* in_dev = __in_dev_get_rcu(dev);
        if (devconf_on(in_dev, net, IPV4_DEVCONF_NOPOLICY))
            IPCB(skb)->cb_flags |= IP4CB_NOPOLICY;
    }

    ip_rt_account(skb_dst(skb), skb);

    if (iph_ihl(iph) > 5 && !ip_rcv_options(skb, dev))
        goto drop;

    {
        const rtable* rt = dst_rtable(skb_dst(skb));
        if (rt->rt_type == RTN_MULTICAST || rt->rt_type == RTN_BROADCAST)
            return NET_RX_SUCCESS;
        // At this point the route is neither multicast nor broadcast, yet the frame was addressed
        // to many hosts at the link layer. Either the namespace-wide or the device setting can
        // forbid that.
        if (skb->pkt_type == PACKET_BROADCAST || skb->pkt_type == PACKET_MULTICAST) {
            in_device* in_dev = __in_dev_get_rcu(dev);
            if (devconf_on(in_dev, net, IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST)) {
                drop_reason = SKB_DROP_REASON_UNICAST_IN_L2_MULTICAST;
                goto drop;
            }
        }
    }
    return NET_RX_SUCCESS;

drop:
    kfree_skb_reason(skb, drop_reason);
    return NET_RX_DROP;

drop_error:
    // -EXDEV is how the route code reports a failed reverse-path check. Other errors keep the
    // unspecified reason.
    if (err == -EXDEV)
        drop_reason = SKB_DROP_REASON_IP_RPFILTER;
    goto drop;
}

int ip_rcv_finish(net* net, struct sock*, sk_buff* skb)
{
    net_device* dev = skb->dev;
    // Only a device of an L3 master has a master's receive hook to run.
    if (dev->priv_flags & (IFF_L3MDEV_MASTER | IFF_L3MDEV_SLAVE)) {
        skb = l3mdev_l3_rcv(skb, AF_INET);
        // Null means the master's hook has taken the packet over, which is not a drop.
        if (!skb)
            return NET_RX_SUCCESS;
    }
    if (ip_rcv_finish_core(net, skb, dev, nullptr) == NET_RX_DROP)
        return NET_RX_DROP;
    return ip_dst_input(skb);
}

// ---- Local delivery ----

int ip_local_deliver(sk_buff* skb)
{
    net* net = dev_net(skb->dev);
    if (be16_to_cpu(ip_hdr(skb)->frag_off) & IP_FRAG_FIELD_MASK) {
        // A nonzero result means the fragment was stored or dropped, so there is nothing to
        // deliver yet. On 0 the skb is the whole datagram, which is why LOCAL_IN gets to see
        // complete datagrams rather than fragments.
        if (ip_defrag(net, skb, IP_DEFRAG_LOCAL_DELIVER))
            return 0;
    }
    return NF_HOOK(NFPROTO_IPV4, NF_INET_LOCAL_IN, net, nullptr, skb, skb->dev, nullptr, ip_local_deliver_finish);
}

void ip_protocol_deliver_rcu(net* net, sk_buff* skb, int protocol)
{
    for (;;) {
        // Raw sockets are served before the protocol's handler, on each pass of the loop. The
        // result says whether one of them wanted the packet and matters below if no handler
        // exists.
        int raw = raw_local_deliver(skb, protocol);
        const net_protocol* ipprot = READ_ONCE(inet_protos[u8(protocol)]);
        if (ipprot) {
            if (!(ipprot->flags & NET_PROTO_POLICY_EXEMPT)) {
                // Handlers flagged as exempt skip both this check and the conntrack reset.
                if (!ip_xfrm_policy_check(net, skb, false)) {
                    kfree_skb_reason(skb, SKB_DROP_REASON_XFRM_POLICY);
                    return;
                }
                nf_reset_ct(skb);
            }
            int ret = ipprot->handler(skb);
            // A negative result names the protocol to go on with: after -17 the loop delivers the
            // same skb again as protocol 17. Zero or more means the handler has consumed it.
            if (ret < 0) {
                protocol = -ret;
                continue;
            }
            return;
        }
        // A raw socket took the packet, so the sender is not told that the protocol is
        // unreachable.
        if (raw) {
            kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
            return;
        }
        if (ip_xfrm_policy_check(net, skb, false))
            __icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, be32{}, &IPCB(skb)->opt);
        kfree_skb_reason(skb, SKB_DROP_REASON_IP_NOPROTO);
        return;
    }
}

// ---- Packet information for the receiving socket ----

// Set as a datagram is queued to a socket; the socket's control messages
// read it back.
void ipv4_pktinfo_prepare(const struct sock* sk, sk_buff* skb, bool drop_dst)
{
    in_pktinfo* pktinfo = PKTINFO_SKB_CB(skb);
    // An IPv6 socket asking for packet info wants it of IPv4 packets too.
    bool prepare = inet_test_bit(INET_FLAGS_PKTINFO, sk) ||
                   (sk->sk_family == AF_INET6 &&
                    (READ_ONCE(inet6_sk_part(sk)->rx_wanted) & (IPV6_RXOPT_RXINFO | IPV6_RXOPT_RXOINFO)));
    rtable* rt = skb_rtable(skb);
    if (prepare && rt) {
        // For a packet that came in over loopback the route's input interface is reported, then
        // the device's index, then 0. A packet from a slave of an L3 master gets the route's
        // interface if one is recorded.
        if (pktinfo->ipi_ifindex == LOOPBACK_IFINDEX)
            pktinfo->ipi_ifindex = rt->rt_iif ? rt->rt_iif : (skb->dev ? skb->dev->ifindex : 0);
        else if ((IPCB(skb)->cb_flags & IP4CB_L3SLAVE) && rt->rt_iif)
            pktinfo->ipi_ifindex = rt->rt_iif;
        pktinfo->ipi_spec_dst = fib_compute_spec_dst(skb);
    } else {
        pktinfo->ipi_ifindex = 0;
        pktinfo->ipi_spec_dst = be32(0);
    }
    // Has to follow fib_compute_spec_dst, which works from the packet's route.
    if (drop_dst)
        skb_dst_drop(skb);
}

// ---- Router-alert sockets ----

bool ip_call_ra_chain(sk_buff* skb)
{
    // A return of true means the skb was delivered, stored or freed, and ip_forward stops there.
    // On false the caller still owns it and forwards it.
    u8 protocol = ip_hdr(skb)->protocol;
    struct sock* last = nullptr;
    net_device* dev = skb->dev;
    net* net = dev_net(dev);
    for (ra_entry* ra = rcu_dereference(net->ipv4.ra_chain); ra; ra = rcu_dereference(ra->next)) {
        struct sock* sk = ra->sock;
        if (!sk || inet_sk(sk)->sk.sk_num != protocol)
            continue;
        int bound = READ_ONCE(sk->sk_bound_dev_if);
        if (bound && bound != dev->ifindex)
            continue;
        // Reassembly waits until a matching socket exists. Once it succeeds the skb is no longer a
        // fragment, so later matches skip it; until then the fragment stays with the defragmenter.
        if (be16_to_cpu(ip_hdr(skb)->frag_off) & IP_FRAG_FIELD_MASK) {
            if (ip_defrag(net, skb, IP_DEFRAG_CALL_RA_CHAIN))
                return true;
        }
        // Delivery lags one match behind: each earlier socket gets a clone and the last one the
        // original. Three matching sockets cost two clones, and a failed clone costs that one
        // socket its copy.
        if (last) {
            sk_buff* skb2 = skb_clone(skb, GFP_ATOMIC);
            if (skb2)
                raw_rcv(last, skb2);
        }
        last = sk;
    }
    if (last) {
        raw_rcv(last, skb);
        return true;
    }
    return false;
}

int ip_ra_control(struct sock* sk, unsigned char on, void (*destructor)(struct sock*))
{
    // An IPPROTO_RAW socket is for sending only, so it could not receive router-alert packets.
    if (sk->sk_type != SOCK_RAW || inet_sk(sk)->sk.sk_num == IPPROTO_RAW)
        return -EINVAL;
    ra_entry* new_ra = nullptr;
    if (on) {
        new_ra = static_cast<ra_entry*>(kmalloc(sizeof(ra_entry), GFP_KERNEL));
        if (!new_ra)
            return -ENOMEM;
    }
    net* net = sock_net(sk);
    ra_entry* removed = nullptr;
    {
        mutex_guard g(&net->ra_mutex);
        ra_entry** rap = &net->ipv4.ra_chain;
        ra_entry* ra;
        // rap points at the link that leads to ra. After a full walk it is the final null link, so
        // the same pointer serves to unlink a found entry or to append a new one.
        for (; (ra = rcu_dereference_protected(*rap, true)) != nullptr; rap = &ra->next) {
            if (ra->sock == sk)
                break;
        }
        if (ra && on) {
            kfree(new_ra);
            return -EADDRINUSE;
        }
        if (!ra && !on)
            return -ENOBUFS;
        if (ra) {
            // A walker already on this entry now sees no socket and skips it. The entry's own next
            // is left intact so that the walker can reach the rest of the chain.
            WRITE_ONCE(ra->sock, nullptr);
            rcu_assign_pointer(*rap, ra->next);
            removed = ra;
        } else {
            new_ra->sock = sk;
            new_ra->destructor = destructor;
            new_ra->next = nullptr;
            // The reference is taken and all fields are filled before the entry is published,
            // since a walker may use it at once.
            sock_hold(sk);
            rcu_assign_pointer(*rap, new_ra);
            return 0;
        }
    }
    // Called after ra_mutex is released, so the destructor does not run under it.
    if (removed->destructor)
        removed->destructor(sk);
    // The sock field was cleared for the walkers, so the pointer travels in saved_sk to
    // ip_ra_destroy_rcu, which drops the reference after the grace period.
    removed->saved_sk = sk;
    call_rcu(&removed->rcu, ip_ra_destroy_rcu);
    return 0;
}

int ip_misc_proc_init() { return 0; }

}  // namespace orvek
