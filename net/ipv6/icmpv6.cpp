// ICMPv6: the one generator of errors with its eligibility rules, source
// choice, two rate limiters and 1280-byte cap; echo replies; the receive
// handler for next header 58 (checksum, echo, ping replies, MLD and ND
// dispatch); delivery of received errors to the quoted protocol and the raw
// sockets; the error-number table; and the per-namespace "net/ipv6/icmp"
// settings.
//
// Every message is assembled on one kernel raw socket with the datagram
// cork and pushed at once. Bottom halves stay disabled for the whole send,
// which serialises the socket and its namespace pointer.
#include <orvek/export.h>
#include <orvek/icmpv6.h>

#include <orvek/addrconf.h>
#include <orvek/bottom_half.h>
#include <orvek/checksum.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/icmp.h>
#include <orvek/inet_sock.h>
#include <orvek/inetpeer.h>
#include <orvek/ip6_fib.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6_sock.h>
#include <orvek/ipv6_sockopt_abi.h>
#include <orvek/jiffies.h>
#include <orvek/l3mdev.h>
#include <orvek/mld.h>
#include <orvek/ndisc.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/ping.h>
#include <orvek/printk.h>
#include <orvek/route_abi.h>
#include <orvek/seg6.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/transp_v6.h>
#include <orvek/uidgid.h>
#include <orvek/xfrm.h>

namespace orvek {

namespace {

constexpr u8 NEXTHDR_RAW_NR = 255;
// Two 64 KiB messages with their buffer overhead.
constexpr int ICMPV6_SNDBUF = 131968;
// The quoted part of an error: the whole error fits the IPv6 minimum MTU.
constexpr int ICMPV6_QUOTE_MAX = 1280 - 40 - 8;

// The sending socket (one: the system has one processor).
struct sock* icmpv6_socket;

// What the data copier reads: the offending packet, its IPv6 header's
// offset from the data, and the type being sent.
struct icmpv6_msg {
    sk_buff* skb;
    int offset;
    u8 type;
};

// Null before ICMPv6 has started (its socket is made at start-up): nothing
// can be sent then.
struct sock* icmpv6_xmit_lock(struct net* net)
{
    if (!icmpv6_socket)
        return nullptr;
    icmpv6_socket->sk_net = net;
    return icmpv6_socket;
}

void icmpv6_xmit_unlock(struct sock* sk) { sk->sk_net = &init_net; }

bool type_is_error(u8 type) { return !(type & ICMPV6_INFOMSG_MASK); }

// Link-local unicast, or multicast of interface-local or link-local scope:
// an address that means nothing without its interface.
bool addr_needs_scope(const in6_addr* a)
{
    if (ipv6_addr_is_multicast(a)) {
        unsigned scope = ipv6_addr_mc_scope(a);
        return scope == IPV6_ADDR_SCOPE_NODELOCAL || scope == IPV6_ADDR_SCOPE_LINKLOCAL;
    }
    return a->s6_addr[0] == 0xfe && (a->s6_addr[1] & 0xc0) == 0x80;
}

// Whether a route makes daddr an anycast address: one flagged so, or a
// direct route of prefix length at most 126 whose prefix address is daddr
// itself (the subnet-router anycast address).
bool route_is_anycast(const rt6_info* rt, const in6_addr* daddr)
{
    if (rt->flags & RTF_ANYCAST)
        return true;
    return !(rt->flags & (RTF_GATEWAY | RTF_NONEXTHOP)) && rt->dst_key.plen <= 126 &&
           ipv6_addr_equal(&rt->dst_key.addr, daddr);
}

bool type_rate_limited(struct net* net, u8 type)
{
    constexpr unsigned bits = 8 * sizeof(unsigned long);
    const unsigned long* mask = READ_ONCE(net->ipv6.icmpv6_ratemask_ptr);
    return (mask[type / bits] >> (type % bits)) & 1;
}

// The namespace-wide bucket, shared with IPv4; *apply says whether the
// per-peer limit applies too.
bool icmpv6_global_allow(struct net* net, u8 type, bool* apply)
{
    *apply = false;
    if (!type_rate_limited(net, type))
        return true;
    if (icmp_global_allow(net)) {
        *apply = true;
        return true;
    }
    return false;
}

bool icmpv6_xrlim_allow(struct sock* sk, u8 type, flowi6* fl6, bool apply)
{
    if (!apply)
        return true;
    struct net* net = sock_net(sk);
    dst_entry* dst = ip6_route_output(net, sk, fl6);
    bool res = false;
    if (dst->route_error) {
        res = false;
    } else if (dst->device && (dst->device->flags & IFF_LOOPBACK)) {
        res = true;
    } else {
        rt6_info* rt = dst_rt6_info(dst);
        int tmo = READ_ONCE(net->ipv6.sysctl_icmpv6_ratelimit);
        // Wider routes get more bandwidth.
        if (rt->dst_key.plen < 128)
            tmo >>= (128 - rt->dst_key.plen) >> 5;
        inet_peer* peer = nullptr;
        if (net->ipv6.peers) {
            inetpeer_addr key{};
            memcpy(key.key, &fl6->daddr, 16);
            key.family = AF_INET6;
            peer = inet_getpeer(net->ipv6.peers, &key);
        }
        res = inet_peer_xrlim_allow(peer, tmo);
    }
    if (res)
        icmp_global_consume(net);
    dst_release(dst);
    return res;
}

// Whether the route towards the flow's destination names a preferred
// source.
bool icmpv6_rt_has_prefsrc(struct sock* sk, flowi6* fl6)
{
    dst_entry* dst = ip6_route_output(sock_net(sk), sk, fl6);
    bool res = false;
    if (!dst->route_error) {
        rt6_info* rt = dst_rt6_info(dst);
        rcu_read_guard rcu;
        fib6_info* from = rcu_dereference(rt->from);
        res = from && from->prefsrc.plen;
    }
    dst_release(dst);
    return res;
}

// For a Parameter Problem code 2 about a packet not for us alone: whether
// the pointed-at option's type has high bits 10 (which asks for an error
// even then). An unreadable byte counts as 10.
bool opt_unrec(sk_buff* skb, u32 offset)
{
    u8 optval;
    int off = skb_network_offset(skb) + int(offset);
    if (off < 0 || skb_copy_bits(skb, off, &optval, 1))
        return true;
    return (optval & 0xc0) == 0x80;
}

// Never an error about an ICMPv6 error.
bool is_ineligible(const sk_buff* skb)
{
    int ptr = int(reinterpret_cast<u8*>(ipv6_hdr(skb) + 1) - skb->data);
    int len = int(skb->len) - ptr;
    u8 nexthdr = ipv6_hdr(skb)->nexthdr;
    if (len < 0)
        return true;
    be16 frag_off{};
    ptr = ipv6_skip_exthdr(skb, ptr, &nexthdr, &frag_off);
    if (ptr < 0)
        return false;
    if (nexthdr == IPPROTO_ICMPV6) {
        u8 type;
        if (skb_copy_bits(skb, ptr, &type, 1))
            return (be16_to_cpu(frag_off) & ~7u) == 0;
        if (type_is_error(type))
            return true;
    }
    return false;
}

// The interface a reply about skb leaves by when its source needs a scope:
// the receiving device, or for the loopback device and L3 masters the
// device owning the packet's route.
int icmp6_iif(const sk_buff* skb)
{
    const net_device* dev = skb->dev;
    if ((dev->flags & IFF_LOOPBACK) || netif_is_l3_master(dev)) {
        dst_entry* dst = skb_dst(skb);
        if (dst) {
            rt6_info* rt = dst_rt6_info(dst);
            if (rt->idev && rt->idev->dev)
                return rt->idev->dev->ifindex;
            if (dst->device)
                return dst->device->ifindex;
        }
    }
    return dev->ifindex;
}

int icmpv6_hoplimit(const ipv6_sock_info* np, const flowi6* fl6, dst_entry* dst)
{
    int hlimit = ipv6_addr_is_multicast(&fl6->daddr) ? np->mc_hops : np->uc_hops;
    if (hlimit < 0)
        hlimit = ip6_dst_hoplimit(dst);
    return hlimit;
}

// The route of an error: routing, then the IPsec lookups (the plain one,
// and the one for the reverse flow of the offending packet).
dst_entry* icmpv6_route_lookup(struct net* net, sk_buff* skb, struct sock* sk, flowi6* fl6)
{
    dst_entry* dst = nullptr;
    int err = ip6_dst_lookup(net, sk, &dst, fl6);
    if (err)
        return static_cast<dst_entry*>(ERR_PTR(err));
    // No errors to anycast addresses: the sender cannot tell which node
    // answered.
    if (!READ_ONCE(net->ipv6.sysctl_icmpv6_error_anycast_as_unicast) &&
        route_is_anycast(dst_rt6_info(dst), &fl6->daddr)) {
        dst_release(dst);
        return static_cast<dst_entry*>(ERR_PTR(-EINVAL));
    }

    dst_entry* dst2;
    dst_entry* got = xfrm_lookup_with_ifid(net, dst, fl6, AF_INET6, sk, 0, 0);
    if (!IS_ERR(got)) {
        if (got != dst)
            return got;
    } else {
        if (PTR_ERR(got) == -EPERM)
            dst = nullptr;
        else
            return got;
    }

    // The reverse flow of the offending packet, decoded as the policy
    // reads packets (ports and the protocol behind extension headers).
    {
        flowi6 fl2{};
        err = __xfrm_decode_session(net, skb, &fl2, AF_INET6, 1);
        if (err)
            goto relookup_failed;
        dst2 = nullptr;
        err = ip6_dst_lookup(net, sk, &dst2, &fl2);
        if (err)
            goto relookup_failed;
        dst2 = xfrm_lookup_with_ifid(net, dst2, &fl2, AF_INET6, sk, XFRM_LOOKUP_ICMP, 0);
        if (!IS_ERR(dst2)) {
            dst_release(dst);
            dst = dst2;
        } else {
            err = int(PTR_ERR(dst2));
            if (err == -EPERM) {
                dst_release(dst);
                return dst2;
            }
            goto relookup_failed;
        }
    }
relookup_failed:
    if (dst)
        return dst;
    return static_cast<dst_entry*>(ERR_PTR(err));
}

// Copies the quoted bytes while summing them.
int icmpv6_getfrag(void* from, char* to, int offset, int len, int odd, sk_buff* skb)
{
    auto* msg = static_cast<icmpv6_msg*>(from);
    __wsum csum = skb_copy_and_csum_bits(msg->skb, msg->offset + offset, reinterpret_cast<u8*>(to), len);
    skb->csum = csum_block_add(skb->csum, csum, size_t(odd));
    if (type_is_error(msg->type))
        nf_ct_attach(skb, msg->skb);
    return 0;
}

}  // namespace

// ---- Sending ----

void icmpv6_flow_init(const struct sock* sk, flowi6* fl6, u8 type, const in6_addr* saddr, const in6_addr* daddr,
                      int oif)
{
    *fl6 = flowi6{};
    fl6->saddr = *saddr;
    fl6->daddr = *daddr;
    fl6->flowi6_proto = IPPROTO_ICMPV6;
    fl6->fl6_icmp_type = type;
    fl6->fl6_icmp_code = 0;
    fl6->flowi6_oif = oif;
}

int icmpv6_push_pending_frames(struct sock* sk, flowi6* fl6, icmp6hdr* thdr, int len)
{
    sk_buff* skb = skb_peek(&sk->sk_write_queue);
    if (!skb)
        return 0;
    icmp6hdr* icmp6h = icmp6_hdr(skb);
    memcpy(icmp6h, thdr, sizeof(icmp6hdr));
    icmp6h->icmp6_cksum = be16{};
    __wsum csum = 0;
    if (skb_queue_len(&sk->sk_write_queue) == 1) {
        csum = skb->csum;
    } else {
        for (sk_buff* s = skb; s != reinterpret_cast<sk_buff*>(&sk->sk_write_queue); s = s->next)
            csum = csum_add(csum, s->csum);
    }
    csum = csum_partial(icmp6h, sizeof(icmp6hdr), csum);
    // Sums are in the board's byte order: the folded value goes out in
    // network order.
    be16 folded = cpu_to_be16(csum_fold(csum_ipv6_nofold(&fl6->saddr, &fl6->daddr, u32(len), fl6->flowi6_proto, csum)));
    memcpy(&icmp6h->icmp6_cksum, &folded, 2);
    skb->ip_summed = CHECKSUM_NONE;
    return ip6_push_pending_frames(sk);
}

void icmp6_send(sk_buff* skb, u8 type, u8 code, u32 info, const in6_addr* force_saddr, const inet6_skb_parm* parm)
{
    ipv6hdr* hdr = ipv6_hdr(skb);
    if (reinterpret_cast<u8*>(hdr) < skb->head || reinterpret_cast<u8*>(hdr + 1) > skb_tail_pointer(skb))
        return;
    if (!skb->dev)
        return;
    struct net* net = dev_net(skb->dev);
    u32 mark = READ_ONCE(net->ipv6.sysctl_fwmark_reflect) ? skb->mark : 0;

    // The source: the offending packet's destination when it is ours on
    // the receiving device (unicast or usable anycast).
    const in6_addr* saddr = nullptr;
    if (ipv6_chk_addr(net, &hdr->daddr, skb->dev, 0) || ipv6_chk_acast_addr_src(net, skb->dev, &hdr->daddr))
        saddr = &hdr->daddr;

    // RFC 4443 2.4 (e): about packets sent to a group or to another
    // station's link-layer address, only Packet Too Big and Parameter
    // Problem for an option that asks for it.
    if (ipv6_addr_is_multicast(&hdr->daddr) || skb->pkt_type != PACKET_HOST) {
        if (type != ICMPV6_PKT_TOOBIG && !(type == ICMPV6_PARAMPROB && code == ICMPV6_UNK_OPTION && opt_unrec(skb, info)))
            return;
        saddr = nullptr;
    }

    int iif;
    {
        rcu_read_guard rcu;
        if (addr_needs_scope(&hdr->saddr))
            iif = icmp6_iif(skb);
        else
            iif = l3mdev_master_ifindex_rcu(skb->dev);
    }

    // Never to an unspecified or multicast source, never about an error.
    if (ipv6_addr_any(&hdr->saddr) || ipv6_addr_is_multicast(&hdr->saddr))
        return;
    if (is_ineligible(skb))
        return;

    local_bh_disable();
    // The namespace bucket says whether the peer's applies; the loopback
    // device is checked by neither.
    bool apply = false;
    if (!(skb->dev->flags & IFF_LOOPBACK) && !icmpv6_global_allow(net, type, &apply)) {
        local_bh_enable();
        return;
    }

    struct sock* sk = icmpv6_xmit_lock(net);
    if (!sk) {
        local_bh_enable();
        return;
    }
    ipv6_sock_info* np = inet6_sk(sk);
    flowi6 fl6{};
    fl6.flowi6_proto = IPPROTO_ICMPV6;
    fl6.daddr = hdr->saddr;
    if (force_saddr)
        saddr = force_saddr;
    if (saddr) {
        fl6.saddr = *saddr;
    } else if (!icmpv6_rt_has_prefsrc(sk, &fl6)) {
        // Chosen on the device the packet came in by.
        rcu_read_guard guard;
        net_device* in_dev = parm ? dev_get_by_index_rcu(net, parm->iif) : nullptr;
        if (in_dev)
            ipv6_dev_get_saddr(net, in_dev, &fl6.daddr, ipv6_src_prefs(np), &fl6.saddr);
    }
    fl6.flowi6_mark = mark;
    fl6.flowi6_oif = iif;
    fl6.fl6_icmp_type = type;
    fl6.fl6_icmp_code = code;
    fl6.flowi6_uid = net_root_uid(net);
    fl6.mp_hash = rt6_multipath_hash(net, &fl6, skb, nullptr);

    icmp6hdr tmp_hdr{};
    dst_entry* dst;
    ipv6_send_cookie ipc6;
    icmpv6_msg msg;
    int len;

    if (!icmpv6_xrlim_allow(sk, type, &fl6, apply))
        goto out;

    tmp_hdr.icmp6_type = type;
    tmp_hdr.icmp6_code = code;
    tmp_hdr.icmp6_un_data32 = cpu_to_be32(info);

    if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&fl6.daddr))
        fl6.flowi6_oif = READ_ONCE(np->mc_ifindex);
    else if (!fl6.flowi6_oif)
        fl6.flowi6_oif = READ_ONCE(np->uc_ifindex);

    ipv6_send_cookie_init(&ipc6);
    ipc6.tclass = s16(np->tx_tclass);
    fl6.flowlabel = ip6_make_flowinfo(unsigned(ipc6.tclass), fl6.flowlabel);

    dst = icmpv6_route_lookup(net, skb, sk, &fl6);
    if (IS_ERR(dst))
        goto out;

    ipc6.hlimit = s16(icmpv6_hoplimit(np, &fl6, dst));
    ipc6.sockc.mark = mark;

    msg.skb = skb;
    msg.offset = skb_network_offset(skb);
    msg.type = type;

    len = int(skb->len) - msg.offset;
    if (len > ICMPV6_QUOTE_MAX)
        len = ICMPV6_QUOTE_MAX;
    if (len < 0)
        goto out_dst_release;

    if (ip6_append_data(sk, icmpv6_getfrag, &msg, size_t(len) + sizeof(icmp6hdr), int(sizeof(icmp6hdr)), &ipc6, &fl6,
                        dst_rt6_info(dst), MSG_DONTWAIT)) {
        ip6_flush_pending_frames(sk);
    } else {
        icmpv6_push_pending_frames(sk, &fl6, &tmp_hdr, len + int(sizeof(icmp6hdr)));
    }
out_dst_release:
    dst_release(dst);
out:
    icmpv6_xmit_unlock(sk);
    local_bh_enable();
}

void icmpv6_param_prob_reason(sk_buff* skb, u8 code, int pos, skb_drop_reason reason)
{
    icmp6_send(skb, ICMPV6_PARAMPROB, code, u32(pos), nullptr, IP6CB(skb));
    kfree_skb_reason(skb, reason);
}

int ip6_err_gen_icmpv6_unreach(sk_buff* skb, int nhs, int type, unsigned int data_len)
{
    if (!pskb_may_pull(skb, unsigned(nhs) + sizeof(ipv6hdr) + 8))
        return 1;
    // RFC 4884: only a length of whole 8-byte words from 128 on.
    if (data_len < 128 || (data_len & 7) || skb->len < data_len)
        data_len = 0;

    sk_buff* skb2 = data_len ? skb_copy(skb, GFP_ATOMIC) : skb_clone(skb, GFP_ATOMIC);
    if (!skb2)
        return 1;

    skb_dst_drop(skb2);
    skb_pull(skb2, unsigned(nhs));
    skb_reset_network_header(skb2);

    in6_addr temp_saddr;
    {
        rcu_read_guard rcu;
        rt6_info* rt = rt6_lookup(dev_net(skb->dev), &ipv6_hdr(skb2)->saddr, nullptr, 0, skb, 0);
        if (rt && rt->dst.device)
            skb2->dev = rt->dst.device;

        // The outer IPv4 source in its mapped form.
        memset(&temp_saddr, 0, sizeof(temp_saddr));
        temp_saddr.s6_addr[10] = 0xff;
        temp_saddr.s6_addr[11] = 0xff;
        memcpy(&temp_saddr.s6_addr[12], skb_network_header(skb) + 12, 4);

        u32 info = 0;
        if (data_len) {
            // The original datagram moves back over the outer headers and the
            // freed tail is zero-filled.
            skb_push(skb2, unsigned(nhs));
            skb_reset_network_header(skb2);
            memmove(skb2->data, skb2->data + nhs, data_len - unsigned(nhs));
            memset(skb2->data + data_len - nhs, 0, unsigned(nhs));
            info = (data_len / 8) << 24;
        }
        if (type == ICMP_TIME_EXCEEDED)
            icmp6_send(skb2, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, info, &temp_saddr, IP6CB(skb2));
        else
            icmp6_send(skb2, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, info, &temp_saddr, IP6CB(skb2));
        if (rt)
            dst_release(&rt->dst);
    }
    kfree_skb(skb2);
    return 0;
}

void icmpv6_ndo_send(sk_buff* skb_in, u8 type, u8 code, be32 info)
{
    // No connection tracker exists: no packet carries a translated source.
    inet6_skb_parm parm{};
    icmp6_send(skb_in, type, code, be32_to_cpu(info), nullptr, &parm);
}

// ---- Echo ----

namespace {

skb_drop_reason icmpv6_echo_reply(sk_buff* skb)
{
    struct net* net = dev_net(skb->dev);
    icmp6hdr* icmph = icmp6_hdr(skb);
    const ipv6hdr* hdr = ipv6_hdr(skb);
    const in6_addr* saddr = nullptr;
    dst_entry* req_dst = skb_dst(skb);
    rt6_info* req_rt = req_dst ? dst_rt6_info(req_dst) : nullptr;
    skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;

    if (ipv6_addr_is_multicast(&hdr->daddr) && READ_ONCE(net->ipv6.sysctl_icmpv6_echo_ignore_multicast))
        return reason;
    bool anycast = req_rt && route_is_anycast(req_rt, &hdr->daddr);
    if (anycast && READ_ONCE(net->ipv6.sysctl_icmpv6_echo_ignore_anycast))
        return reason;

    if (!ipv6_addr_is_multicast(&hdr->daddr) &&
        ((req_rt && (req_rt->flags & RTF_LOCAL)) || (anycast && READ_ONCE(net->ipv6.sysctl_anycast_src_echo_reply))))
        saddr = &hdr->daddr;

    icmp6hdr tmp_hdr;
    memcpy(&tmp_hdr, icmph, sizeof(tmp_hdr));
    tmp_hdr.icmp6_type = icmph->icmp6_type == ICMPV6_EXT_ECHO_REQUEST ? ICMPV6_EXT_ECHO_REPLY : ICMPV6_ECHO_REPLY;

    flowi6 fl6{};
    if (READ_ONCE(net->ipv6.sysctl_flowlabel_reflect) & 4)
        fl6.flowlabel = ipv6_hdr_flowlabel(hdr);
    fl6.flowi6_proto = IPPROTO_ICMPV6;
    fl6.daddr = hdr->saddr;
    if (saddr)
        fl6.saddr = *saddr;
    fl6.flowi6_oif = skb->dev->ifindex;
    if (((skb->dev->flags & IFF_LOOPBACK) || netif_is_l3_master(skb->dev)) && !ipv6_addr_loopback(&hdr->saddr))
        fl6.flowi6_oif = icmp6_iif(skb);
    fl6.fl6_icmp_type = tmp_hdr.icmp6_type;
    fl6.flowi6_mark = READ_ONCE(net->ipv6.sysctl_fwmark_reflect) ? skb->mark : 0;
    fl6.flowi6_uid = net_root_uid(net);

    local_bh_disable();
    struct sock* sk = icmpv6_xmit_lock(net);
    if (!sk) {
        local_bh_enable();
        return reason;
    }
    ipv6_sock_info* np = inet6_sk(sk);
    dst_entry* dst = nullptr;
    ipv6_send_cookie ipc6;
    icmpv6_msg msg;
    bool apply = false;

    if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&fl6.daddr))
        fl6.flowi6_oif = READ_ONCE(np->mc_ifindex);
    else if (!fl6.flowi6_oif)
        fl6.flowi6_oif = READ_ONCE(np->uc_ifindex);

    if (ip6_dst_lookup(net, sk, &dst, &fl6))
        goto out;
    dst = xfrm_lookup_with_ifid(net, dst, &fl6, AF_INET6, sk, 0, 0);
    if (IS_ERR(dst))
        goto out;

    // The loopback device skips the namespace-wide bucket.
    if (!(skb->dev->flags & IFF_LOOPBACK) && !icmpv6_global_allow(net, ICMPV6_ECHO_REPLY, &apply))
        goto out_dst_release;
    if (!icmpv6_xrlim_allow(sk, ICMPV6_ECHO_REPLY, &fl6, apply))
        goto out_dst_release;

    ipv6_send_cookie_init(&ipc6);
    ipc6.hlimit = s16(icmpv6_hoplimit(np, &fl6, dst));
    ipc6.tclass = s16(ipv6_get_dsfield(hdr));
    ipc6.sockc.mark = fl6.flowi6_mark;

    if (icmph->icmp6_type == ICMPV6_EXT_ECHO_REQUEST &&
        !icmp_build_probe(skb, reinterpret_cast<icmphdr*>(&tmp_hdr)))
        goto out_dst_release;

    msg.skb = skb;
    msg.offset = 0;
    msg.type = tmp_hdr.icmp6_type;

    if (ip6_append_data(sk, icmpv6_getfrag, &msg, skb->len + sizeof(icmp6hdr), int(sizeof(icmp6hdr)), &ipc6, &fl6,
                        dst_rt6_info(dst), MSG_DONTWAIT)) {
        ip6_flush_pending_frames(sk);
    } else {
        icmpv6_push_pending_frames(sk, &fl6, &tmp_hdr, int(skb->len + sizeof(icmp6hdr)));
        reason = SKB_CONSUMED;
    }
out_dst_release:
    dst_release(dst);
out:
    icmpv6_xmit_unlock(sk);
    local_bh_enable();
    return reason;
}

}  // namespace

// ---- Errors received ----

skb_drop_reason icmpv6_notify(sk_buff* skb, u8 type, u8 code, be32 info)
{
    if (!pskb_may_pull(skb, sizeof(ipv6hdr)))
        return skb->len < sizeof(ipv6hdr) ? SKB_DROP_REASON_PKT_TOO_SMALL : SKB_DROP_REASON_NOMEM;

    seg6_icmp_srh(skb, IP6CB(skb));

    u8 nexthdr = reinterpret_cast<const ipv6hdr*>(skb->data)->nexthdr;
    int inner_offset;
    if (ipv6_ext_hdr(nexthdr)) {
        be16 frag_off;
        inner_offset = ipv6_skip_exthdr(skb, int(sizeof(ipv6hdr)), &nexthdr, &frag_off);
        if (inner_offset < 0)
            return SKB_DROP_REASON_IPV6_BAD_EXTHDR;
    } else {
        inner_offset = int(sizeof(ipv6hdr));
    }

    // The quoted transport header must be there (ports, or type and code).
    if (!pskb_may_pull(skb, unsigned(inner_offset) + 8))
        return skb->len < unsigned(inner_offset) + 8 ? SKB_DROP_REASON_PKT_TOO_SMALL : SKB_DROP_REASON_NOMEM;

    if (nexthdr == NEXTHDR_RAW_NR)
        return SKB_DROP_REASON_NOT_SPECIFIED;

    const inet6_protocol* ipprot = rcu_dereference(inet6_protos[nexthdr]);
    if (ipprot && ipprot->err_handler)
        ipprot->err_handler(skb, IP6CB(skb), type, code, inner_offset, info);

    raw6_icmp_error(skb, nexthdr, type, code, inner_offset, info);
    return SKB_CONSUMED;
}

int icmpv6_err_convert(u8 type, u8 code, int* err)
{
    int fatal = 0;
    *err = EPROTO;
    switch (type) {
    case ICMPV6_DEST_UNREACH:
        fatal = 1;
        switch (code) {
        case ICMPV6_NOROUTE:
            *err = ENETUNREACH;
            fatal = 0;
            break;
        case ICMPV6_ADM_PROHIBITED:
        case ICMPV6_POLICY_FAIL:
        case ICMPV6_REJECT_ROUTE:
            *err = EACCES;
            break;
        case ICMPV6_NOT_NEIGHBOUR:
        case ICMPV6_ADDR_UNREACH:
            *err = EHOSTUNREACH;
            fatal = 0;
            break;
        case ICMPV6_PORT_UNREACH:
            *err = ECONNREFUSED;
            break;
        default:
            break;
        }
        break;
    case ICMPV6_PKT_TOOBIG:
        *err = EMSGSIZE;
        break;
    case ICMPV6_PARAMPROB:
        *err = EPROTO;
        fatal = 1;
        break;
    case ICMPV6_TIME_EXCEED:
        *err = EHOSTUNREACH;
        break;
    default:
        break;
    }
    return fatal;
}

int icmpv6_err(sk_buff* skb, inet6_skb_parm* opt, u8 type, u8 code, int offset, be32 info)
{
    struct net* net = dev_net(skb->dev);
    if (type == ICMPV6_PKT_TOOBIG)
        ip6_update_pmtu(skb, net, info, skb->dev->ifindex, 0, net_root_uid(net));
    else if (type == NDISC_REDIRECT) {
        ip6_redirect(skb, net, skb->dev->ifindex, 0, net_root_uid(net));
        return 0;
    }
    if (type_is_error(type)) {
        u8 inner;
        if (!skb_copy_bits(skb, offset, &inner, 1) && inner == ICMPV6_ECHO_REQUEST)
            ping_err(skb, offset, be32_to_cpu(info));
    }
    return 0;
}

// ---- Receive ----

namespace {

// The inbound policy check. A message the policy refused passes when it
// came through an association marked for ICMP and the packet it quotes
// would pass, in the reverse direction. A drop reason, or 0 to accept.
skb_drop_reason icmpv6_policy_check(sk_buff* skb)
{
    if (xfrm6_policy_check_in(dev_net(skb->dev), skb))
        return SKB_NOT_DROPPED_YET;
    return xfrm_icmp_quoted_policy_check(skb, AF_INET6, sizeof(icmp6hdr), sizeof(ipv6hdr));
}

bool icmpv6_checksum_ok(sk_buff* skb, const in6_addr* saddr, const in6_addr* daddr)
{
    if (skb->ip_summed == CHECKSUM_UNNECESSARY)
        return true;
    if (skb->ip_summed == CHECKSUM_COMPLETE &&
        !csum_fold(csum_ipv6_nofold(saddr, daddr, skb->len, IPPROTO_ICMPV6, skb->csum)))
        return true;
    skb->ip_summed = CHECKSUM_NONE;
    skb->csum = csum_ipv6_nofold(saddr, daddr, skb->len, IPPROTO_ICMPV6, 0);
    return __skb_checksum_complete(skb) == 0;
}

}  // namespace

int icmpv6_rcv(sk_buff* skb)
{
    skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    struct net* net = dev_net(skb->dev);
    const in6_addr* saddr;
    const in6_addr* daddr;
    icmp6hdr* hdr;
    u8 type;

    reason = icmpv6_policy_check(skb);
    if (reason != SKB_NOT_DROPPED_YET)
        goto drop_no_count;
    reason = SKB_DROP_REASON_NOT_SPECIFIED;

    saddr = &ipv6_hdr(skb)->saddr;
    daddr = &ipv6_hdr(skb)->daddr;
    if (!icmpv6_checksum_ok(skb, saddr, daddr)) {
        reason = SKB_DROP_REASON_ICMP_CSUM;
        goto drop_no_count;
    }

    if (!pskb_pull(skb, sizeof(icmp6hdr)))
        goto discard_it;

    hdr = icmp6_hdr(skb);
    type = hdr->icmp6_type;

    switch (type) {
    case ICMPV6_ECHO_REQUEST:
        if (!READ_ONCE(net->ipv6.sysctl_icmpv6_echo_ignore_all))
            reason = icmpv6_echo_reply(skb);
        break;
    case ICMPV6_EXT_ECHO_REQUEST:
        if (!READ_ONCE(net->ipv6.sysctl_icmpv6_echo_ignore_all) && READ_ONCE(net->ipv4.sysctl_icmp_echo_enable_probe))
            reason = icmpv6_echo_reply(skb);
        break;
    case ICMPV6_ECHO_REPLY:
    case ICMPV6_EXT_ECHO_REPLY:
        reason = ping_rcv(skb);
        break;
    case ICMPV6_PKT_TOOBIG:
        // The quoted header must be whole for the path MTU update.
        if (!pskb_may_pull(skb, sizeof(ipv6hdr)))
            goto discard_it;
        hdr = icmp6_hdr(skb);
        [[fallthrough]];
    case ICMPV6_DEST_UNREACH:
    case ICMPV6_TIME_EXCEED:
    case ICMPV6_PARAMPROB:
        reason = icmpv6_notify(skb, type, hdr->icmp6_code, hdr->icmp6_un_data32);
        break;
    case NDISC_ROUTER_SOLICITATION:
    case NDISC_ROUTER_ADVERTISEMENT:
    case NDISC_NEIGHBOUR_SOLICITATION:
    case NDISC_NEIGHBOUR_ADVERTISEMENT:
    case NDISC_REDIRECT:
        reason = ndisc_rcv(skb);
        break;
    case ICMPV6_MGM_QUERY:
        igmp6_event_query(skb);
        return 0;
    case ICMPV6_MGM_REPORT:
        igmp6_event_report(skb);
        return 0;
    case ICMPV6_MGM_REDUCTION:
    case ICMPV6_NI_QUERY:
    case ICMPV6_NI_REPLY:
    case ICMPV6_MLD2_REPORT:
    case ICMPV6_DHAAD_REQUEST:
    case ICMPV6_DHAAD_REPLY:
    case ICMPV6_MOBILE_PREFIX_SOL:
    case ICMPV6_MOBILE_PREFIX_ADV:
        break;
    default:
        // An unknown informational type is ignored; an unknown error goes
        // to the quoted packet's protocol.
        if (type_is_error(type))
            reason = icmpv6_notify(skb, type, hdr->icmp6_code, hdr->icmp6_un_data32);
        break;
    }

    if (reason == SKB_CONSUMED) {
        consume_skb(skb);
        return 0;
    }
    if (reason == SKB_NOT_DROPPED_YET)
        reason = SKB_DROP_REASON_NOT_SPECIFIED;
    kfree_skb_reason(skb, reason);
    return 0;

discard_it:
drop_no_count:
    kfree_skb_reason(skb, reason);
    return 0;
}

// ---- Start-up ----

namespace {

const inet6_protocol icmpv6_protocol = {
    .handler = icmpv6_rcv,
    .err_handler = icmpv6_err,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

}  // namespace

int icmpv6_init()
{
    struct sock* sk;
    int err = inet_ctl_sock_create(&sk, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &init_net);
    if (err < 0) {
        pr_err("IPv6: Failed to initialize the ICMP6 control socket (err %d)\n", err);
        return err;
    }
    sk->sk_sndbuf = ICMPV6_SNDBUF;
    icmpv6_socket = sk;
    if (inet6_add_protocol(&icmpv6_protocol, IPPROTO_ICMPV6) < 0) {
        pr_err("IPv6: Failed to register ICMP6 protocol\n");
        // ICMPv6 did not start: nothing is sent through the socket, which
        // goes with it.
        icmpv6_socket = nullptr;
        sock_release(sk->sk_socket);
        return -EAGAIN;
    }
    return 0;
}

void icmpv6_cleanup() { inet6_del_protocol(&icmpv6_protocol, IPPROTO_ICMPV6); }

// ---- net/ipv6/icmp ----

namespace {

const ctl_table ipv6_icmp_table_template[] = {
    {.procname = "ratelimit", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_ms_jiffies},
    {.procname = "echo_ignore_all", .maxlen = sizeof(u8), .mode = 0644, .proc_handler = proc_dou8vec_minmax},
    {.procname = "echo_ignore_multicast", .maxlen = sizeof(u8), .mode = 0644, .proc_handler = proc_dou8vec_minmax},
    {.procname = "echo_ignore_anycast", .maxlen = sizeof(u8), .mode = 0644, .proc_handler = proc_dou8vec_minmax},
    {.procname = "ratemask", .maxlen = 256, .mode = 0644, .proc_handler = proc_do_large_bitmap},
    {.procname = "error_anycast_as_unicast",
     .maxlen = sizeof(u8),
     .mode = 0644,
     .proc_handler = proc_dou8vec_minmax,
     .extra1 = const_cast<int*>(SYSCTL_ZERO),
     .extra2 = const_cast<int*>(SYSCTL_ONE)},
    {},
};

}  // namespace

ctl_table* ipv6_icmp_sysctl_init(struct net* net)
{
    auto* table = static_cast<ctl_table*>(kmemdup(ipv6_icmp_table_template, sizeof(ipv6_icmp_table_template), GFP_KERNEL));
    if (!table)
        return nullptr;
    table[0].data = &net->ipv6.sysctl_icmpv6_ratelimit;
    table[1].data = &net->ipv6.sysctl_icmpv6_echo_ignore_all;
    table[2].data = &net->ipv6.sysctl_icmpv6_echo_ignore_multicast;
    table[3].data = &net->ipv6.sysctl_icmpv6_echo_ignore_anycast;
    table[4].data = &net->ipv6.icmpv6_ratemask_ptr;
    table[5].data = &net->ipv6.sysctl_icmpv6_error_anycast_as_unicast;
    return table;
}

size_t ipv6_icmp_sysctl_table_size() { return sizeof(ipv6_icmp_table_template) / sizeof(ipv6_icmp_table_template[0]); }

EXPORT_SYMBOL(icmp6_send);
EXPORT_SYMBOL(icmpv6_err_convert);
EXPORT_SYMBOL(icmpv6_ndo_send);
EXPORT_SYMBOL(ip6_err_gen_icmpv6_unreach);

}  // namespace orvek
