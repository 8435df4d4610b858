// The IPv4 side of the IPsec data path: the priority-ordered handler chains
// transform modules register for ESP, AH and IPcomp (the protocol is known
// to IPv4 exactly while its chain is non-empty), the IPv4 receive
// completion callback, and ESP carried in UDP.
//
// Locking: the chains change under `xfrm4_handlers_mutex` and are walked
// under RCU; deregistration waits for a network grace period.
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/icmp.h>
#include <orvek/in_abi.h>
#include <orvek/ip.h>
#include <orvek/mutex.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/route.h>
#include <orvek/socket_abi.h>
#include <orvek/udp.h>
#include <orvek/xfrm.h>
#include <orvek/xfrm_chain.h>

namespace orvek {

namespace {

constinit xfrm4_protocol* esp4_handlers;
constinit xfrm4_protocol* ah4_handlers;
constinit xfrm4_protocol* ipcomp4_handlers;
DEFINE_MUTEX(xfrm4_handlers_mutex);

xfrm4_protocol** proto_handlers(u8 protocol)
{
    switch (protocol) {
    case IPPROTO_ESP:
        return &esp4_handlers;
    case IPPROTO_AH:
        return &ah4_handlers;
    case IPPROTO_COMP:
        return &ipcomp4_handlers;
    default:
        return nullptr;
    }
}

void set_no_tunnel(sk_buff* skb) { XFRM_TUNNEL_SKB_CB(skb)->tunnel = nullptr; }

int xfrm4_rcv_cb(sk_buff* skb, u8 protocol, int err)
{
    xfrm4_protocol** head = proto_handlers(protocol);
    return head ? xfrm_chain_callback(head, skb, err) : 0;
}

// The first handler that takes the packet (anything but -EINVAL) answers;
// a packet nobody takes is refused as a closed port.
int xfrm4_chain_rcv(sk_buff* skb, xfrm4_protocol* const* head)
{
    set_no_tunnel(skb);
    const int ret = xfrm_chain_receive(head, skb);
    if (ret != -EINVAL)
        return ret;
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, be32{});
    kfree_skb(skb);
    return 0;
}

int xfrm4_chain_err(sk_buff* skb, u32 info, xfrm4_protocol* const* head)
{
    return xfrm_chain_error(head, skb, info);
}

int xfrm4_esp_rcv(sk_buff* skb) { return xfrm4_chain_rcv(skb, &esp4_handlers); }
int xfrm4_esp_err(sk_buff* skb, u32 info) { return xfrm4_chain_err(skb, info, &esp4_handlers); }
int xfrm4_ah_rcv(sk_buff* skb) { return xfrm4_chain_rcv(skb, &ah4_handlers); }
int xfrm4_ah_err(sk_buff* skb, u32 info) { return xfrm4_chain_err(skb, info, &ah4_handlers); }
int xfrm4_ipcomp_rcv(sk_buff* skb) { return xfrm4_chain_rcv(skb, &ipcomp4_handlers); }
int xfrm4_ipcomp_err(sk_buff* skb, u32 info) { return xfrm4_chain_err(skb, info, &ipcomp4_handlers); }

constinit const net_protocol esp4_protocol = {
    .handler = xfrm4_esp_rcv,
    .error_handler = xfrm4_esp_err,
    .flags = NET_PROTO_POLICY_EXEMPT,
};
constinit const net_protocol ah4_protocol = {
    .handler = xfrm4_ah_rcv,
    .error_handler = xfrm4_ah_err,
    .flags = NET_PROTO_POLICY_EXEMPT,
};
constinit const net_protocol ipcomp4_protocol = {
    .handler = xfrm4_ipcomp_rcv,
    .error_handler = xfrm4_ipcomp_err,
    .flags = NET_PROTO_POLICY_EXEMPT,
};

const net_protocol* netproto(u8 protocol)
{
    switch (protocol) {
    case IPPROTO_ESP:
        return &esp4_protocol;
    case IPPROTO_AH:
        return &ah4_protocol;
    default:
        return &ipcomp4_protocol;
    }
}

constinit const xfrm_input_afinfo xfrm4_input_afinfo = {
    .family = AF_INET,
    .ip_in_ip = 0,
    .callback = xfrm4_rcv_cb,
};

void set_ipv4_views(sk_buff* skb)
{
    set_no_tunnel(skb);
    XFRM_SPI_SKB_CB(skb)->family = AF_INET;
    XFRM_SPI_SKB_CB(skb)->daddr_offset = offsetof(iphdr, daddr);
}

}  // namespace

int xfrm4_rcv(sk_buff* skb)
{
    set_ipv4_views(skb);
    return xfrm_input(skb, ip_hdr(skb)->protocol, be32{}, 0);
}
EXPORT_SYMBOL(xfrm4_rcv);

int xfrm4_rcv_encap(sk_buff* skb, int nexthdr, be32 spi, int encap_type)
{
    set_ipv4_views(skb);
    xfrm4_protocol** head = nexthdr >= 0 && nexthdr <= 255 ? proto_handlers(u8(nexthdr)) : nullptr;
    if (head) {
        if (!skb_dst(skb)) {
            const iphdr* iph = ip_hdr(skb);
            if (ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev)) {
                kfree_skb(skb);
                return 0;
            }
        }
        for (xfrm4_protocol* h = rcu_dereference(*head); h; h = rcu_dereference(h->next)) {
            const int ret = h->receive_with_spi(skb, nexthdr, spi, encap_type);
            if (ret != -EINVAL)
                return ret;
        }
    }
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, be32{});
    kfree_skb(skb);
    return 0;
}
EXPORT_SYMBOL(xfrm4_rcv_encap);

int xfrm4_udp_encap_rcv(sock* sk, sk_buff* skb)
{
    const u8 encap_type = READ_ONCE(udp_sk(sk)->encap_type);
    if (!encap_type)
        return 1;
    unsigned strip;
    const int parsed = xfrm_udp_encap_parse(skb, encap_type, &strip);
    if (parsed >= 0)
        return parsed;
    iphdr* iph = ip_hdr(skb);
    const unsigned ihl = iph_ihl(iph) * 4;
    iph->tot_len = cpu_to_be16(u16(be16_to_cpu(iph->tot_len) - strip));
    if (skb->len < ihl + strip) {
        kfree_skb(skb);
        return 0;
    }
    skb_pull(skb, strip);
    skb_reset_transport_header(skb);
    return xfrm4_rcv_encap(skb, IPPROTO_ESP, be32{}, encap_type);
}
EXPORT_SYMBOL(xfrm4_udp_encap_rcv);

int xfrm4_protocol_register(xfrm4_protocol* handler, unsigned char protocol)
{
    xfrm4_protocol** head = proto_handlers(protocol);
    if (!head)
        return -EINVAL;
    return xfrm_chain_register(
        head, &xfrm4_handlers_mutex, handler, [=] { return inet_add_protocol(netproto(protocol), protocol); },
        __func__);
}
EXPORT_SYMBOL(xfrm4_protocol_register);

int xfrm4_protocol_deregister(xfrm4_protocol* handler, unsigned char protocol)
{
    xfrm4_protocol** head = proto_handlers(protocol);
    if (!head)
        return -EINVAL;
    return xfrm_chain_deregister(
        head, &xfrm4_handlers_mutex, handler, [=] { return inet_del_protocol(netproto(protocol), protocol); },
        __func__);
}
EXPORT_SYMBOL(xfrm4_protocol_deregister);

void xfrm4_protocol_init() { xfrm_input_register_afinfo(&xfrm4_input_afinfo); }

}  // namespace orvek
