// IPv4 forwarding: the input function of routes that lead to another host.
// It decides whether a received packet may be forwarded, hands packets with
// a router-alert option to the sockets that asked for them, decrements the
// TTL, enforces the path MTU of packets with DF, sends redirects, runs the
// FORWARD hook point and hands the packet to the route's output function.
#include <orvek/errno.h>
#include <orvek/ip.h>
#include <orvek/ip_options.h>
#include <orvek/net_namespace.h>
#include <orvek/netfilter.h>
#include <orvek/printk.h>
#include <orvek/route.h>
#include <orvek/string.h>

#include "ip_internal.h"

namespace orvek {

namespace {

// The packet exceeds the forwarding MTU and may not be fragmented.
bool ip_exceeds_mtu(const sk_buff* skb, unsigned int mtu)
{
    if (skb->len <= mtu)
        return false;
    if (!(be16_to_cpu(ip_hdr(skb)->frag_off) & IP_DF))
        return false;
    return skb_forward_too_big(skb, mtu, IPCB(skb)->max_frag_len);
}

}  // namespace

int ip_forward_finish(struct net* net, struct sock* sk, sk_buff* skb)
{
    if (skb->offload_l3_fwd_mark) {
        consume_skb(skb);
        return 0;
    }
    if (IPCB(skb)->opt.opt_len)
        ip_forward_options(skb);
    if (!skb->mono_tstamp)
        skb->tstamp = 0;
    return dst_output(net, sk, skb);
}

int ip_forward(sk_buff* skb)
{
    skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    ip_opts* opt = &IPCB(skb)->opt;

    if (skb->pkt_type != PACKET_HOST || skb->sk)
        goto drop;
    if (skb_warn_if_lro(skb))
        goto drop;
    if (!ip_xfrm_policy_check(dev_net(skb->dev), skb, true)) {
        reason = SKB_DROP_REASON_XFRM_POLICY;
        goto drop;
    }
    if (opt->ra_off && ip_call_ra_chain(skb))
        return NET_RX_SUCCESS;

    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->ip_summed = CHECKSUM_NONE;

    if (ip_hdr(skb)->ttl <= 1) {
        __icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, be32{}, opt);
        kfree_skb_reason(skb, SKB_DROP_REASON_IP_INHDR);
        return NET_RX_DROP;
    }
    if (!xfrm_route_forward(skb, AF_INET)) {
        reason = SKB_DROP_REASON_XFRM_POLICY;
        goto drop;
    }
    {
        rtable* rt = skb_rtable(skb);
        if ((opt->opt_flags & IPOPT_F_STRICT_ROUTE) && rt->rt_uses_gateway) {
            __icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, be32{}, opt);
            goto drop;
        }
        IPCB(skb)->cb_flags |= IP4CB_FORWARDED;
        unsigned int mtu = ip_forward_mtu_rule(skb, true);
        if (ip_exceeds_mtu(skb, mtu)) {
            __icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, cpu_to_be32(mtu), opt);
            kfree_skb_reason(skb, SKB_DROP_REASON_PKT_TOO_BIG);
            return NET_RX_DROP;
        }
        // Room for the output device's link-layer reserve and the route's
        // extension headers in front of the header.
        if (skb_cow(skb, ip_ll_reserve(rt->dst.device) + rt->dst.head_room))
            goto drop;

        iphdr* iph = ip_hdr(skb);
        // TTL minus one: the checksum grows by 0x0100 in network order,
        // with the end-around carry of ones-complement arithmetic.
        u32 check = be16_to_cpu(be16(iph->check));
        check += 0x0100 + (check >= 0xfeff ? 1 : 0);
        iph->check = u16(cpu_to_be16(u16(check)));
        iph->ttl--;

        if ((IPCB(skb)->cb_flags & IP4CB_DOREDIRECT) && !opt->srr_off && !skb_ext_exist(skb, SKB_EXT_SEC_PATH))
            ip_rt_send_redirect(skb);

        struct net* net = dev_net(rt->dst.device);
        if (READ_ONCE(net->ipv4.sysctl_ip_fwd_update_priority))
            skb->priority = rt_tos2priority(iph->tos);

        return NF_HOOK(NFPROTO_IPV4, NF_INET_FORWARD, net, nullptr, skb, skb->dev, rt->dst.device,
                       ip_forward_finish);
    }
drop:
    kfree_skb_reason(skb, reason);
    return NET_RX_DROP;
}

void ip_forward_options(sk_buff* skb)
{
    ip_opts* opt = &IPCB(skb)->opt;
    rtable* rt = skb_rtable(skb);
    unsigned char* raw = skb_network_header(skb);

    if (opt->rr_off && (opt->opt_flags & IPOPT_F_RR_NEED_ADDR)) {
        unsigned char* optptr = raw + opt->rr_off;
        ip_rt_get_source(&optptr[optptr[2] - 5], skb, rt);
        opt->opt_flags |= IPOPT_F_CHANGED;
    }
    if (opt->opt_flags & IPOPT_F_SRR_HIT) {
        unsigned char* optptr = raw + opt->srr_off;
        unsigned int srrptr = optptr[2];
        unsigned int srrspace = optptr[1];
        for (; srrptr <= srrspace; srrptr += 4) {
            if (srrptr + 3 > srrspace)
                break;
            be32 hop;
            memcpy(&hop, &optptr[srrptr - 1], 4);
            if (hop == opt->next_hop)
                break;
        }
        if (srrptr + 3 <= srrspace) {
            opt->opt_flags |= IPOPT_F_CHANGED;
            ip_hdr(skb)->daddr = opt->next_hop;
            ip_rt_get_source(&optptr[srrptr - 1], skb, rt);
            optptr[2] = u8(srrptr + 4);
        } else if (net_ratelimit()) {
            pr_crit("IPv4: %s(): Argh! Destination lost!\n", "ip_forward_options");
        }
        if (opt->ts_off && (opt->opt_flags & IPOPT_F_TS_NEED_ADDR)) {
            unsigned char* tsptr = raw + opt->ts_off;
            ip_rt_get_source(&tsptr[tsptr[2] - 9], skb, rt);
            opt->opt_flags |= IPOPT_F_CHANGED;
        }
    }
    if (opt->opt_flags & IPOPT_F_CHANGED) {
        opt->opt_flags &= u8(~IPOPT_F_CHANGED);
        ip_send_check(ip_hdr(skb));
    }
}

}  // namespace orvek
