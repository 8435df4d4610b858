// The IPv6 side of the IPsec receive path: the priority-ordered handler
// chains transform modules register for ESP, AH and IPcomp (the next header
// is known to IPv6 exactly while its chain is non-empty), the IPv6 entries
// into the decapsulation loop, the IPv6 receive completion callback, and ESP
// carried in UDP on IPv6 sockets.
//
// Locking: the chains change under `xfrm6_handlers_mutex` (not the IPv4
// one) and are walked under RCU; deregistration waits for a network grace
// period.
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/export.h>
#include <orvek/icmpv6.h>
#include <orvek/in_abi.h>
#include <orvek/ip6_fib.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/mutex.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/udp.h>
#include <orvek/xfrm.h>
#include <orvek/xfrm_chain.h>

namespace orvek {

namespace {

// A packet arriving from IPv6 is offered to its protocol's handler chain until one handler answers
// with something other than -EINVAL. The exported receive entries record in the packet's control
// block where the IPv6 destination lies, then start the common decapsulation loop, which reports
// back through the same chain. ESP in UDP first loses its UDP framing and then joins through the
// encapsulation entry, which finds a route if needed and walks the chain itself. The three chain
// heads are the shared state; registration alters them while receivers read.
constinit xfrm6_protocol* esp6_handlers;
constinit xfrm6_protocol* ah6_handlers;
constinit xfrm6_protocol* ipcomp6_handlers;
DEFINE_MUTEX(xfrm6_handlers_mutex);

// Returns the address of the head, so registration can change the chain through it. Null means the
// protocol has no chain, and each caller handles that case itself.
xfrm6_protocol** proto_handlers(u8 protocol)
{
    switch (protocol) {
    case IPPROTO_ESP:
        return &esp6_handlers;
    case IPPROTO_AH:
        return &ah6_handlers;
    case IPPROTO_COMP:
        return &ipcomp6_handlers;
    default:
        return nullptr;
    }
}

int xfrm6_rcv_cb(sk_buff* skb, u8 protocol, int err)
{
    xfrm6_protocol** head = proto_handlers(protocol);
    return head ? xfrm_chain_callback(head, skb, err) : 0;
}

// The first handler that takes the packet (anything but -EINVAL) answers;
// a packet nobody takes is refused as a closed port.
int xfrm6_chain_rcv(sk_buff* skb, xfrm6_protocol* const* head)
{
    // The control block is reused between layers, so a leftover value could pass for a tunnel.
    XFRM_TUNNEL_SKB_CB(skb)->tunnel = nullptr;
    const int ret = xfrm_chain_receive(head, skb);
    if (ret != -EINVAL)
        return ret;
    // The ICMPv6 error quotes the packet, so it must be sent before the packet is freed.
    icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);
    kfree_skb(skb);
    return 0;
}

int xfrm6_chain_err(sk_buff* skb, inet6_skb_parm* opt, u8 type, u8 code, int offset, be32 info,
                    xfrm6_protocol* const* head)
{
    return xfrm_chain_error(head, skb, opt, type, code, offset, info);
}

// IPv6 passes its handlers no protocol number, so each protocol has its own pair of thin functions
// bound to its chain.
int xfrm6_esp_rcv(sk_buff* skb) { return xfrm6_chain_rcv(skb, &esp6_handlers); }
int xfrm6_esp_err(sk_buff* skb, inet6_skb_parm* opt, u8 type, u8 code, int offset, be32 info)
{
    return xfrm6_chain_err(skb, opt, type, code, offset, info, &esp6_handlers);
}
int xfrm6_ah_rcv(sk_buff* skb) { return xfrm6_chain_rcv(skb, &ah6_handlers); }
int xfrm6_ah_err(sk_buff* skb, inet6_skb_parm* opt, u8 type, u8 code, int offset, be32 info)
{
    return xfrm6_chain_err(skb, opt, type, code, offset, info, &ah6_handlers);
}
int xfrm6_ipcomp_rcv(sk_buff* skb) { return xfrm6_chain_rcv(skb, &ipcomp6_handlers); }
int xfrm6_ipcomp_err(sk_buff* skb, inet6_skb_parm* opt, u8 type, u8 code, int offset, be32 info)
{
    return xfrm6_chain_err(skb, opt, type, code, offset, info, &ipcomp6_handlers);
}

// NOPOLICY keeps IPv6 from checking IPsec policy before the handler runs, while the packet is
// still encapsulated.
constinit const inet6_protocol esp6_protocol = {
    .handler = xfrm6_esp_rcv,
    .err_handler = xfrm6_esp_err,
    .flags = INET6_PROTO_NOPOLICY,
};
constinit const inet6_protocol ah6_protocol = {
    .handler = xfrm6_ah_rcv,
    .err_handler = xfrm6_ah_err,
    .flags = INET6_PROTO_NOPOLICY,
};
constinit const inet6_protocol ipcomp6_protocol = {
    .handler = xfrm6_ipcomp_rcv,
    .err_handler = xfrm6_ipcomp_err,
    .flags = INET6_PROTO_NOPOLICY,
};

// Anything other than ESP or AH yields the IPcomp record, so callers must first reject unknown
// protocols through proto_handlers, as both registration functions do.
const inet6_protocol* netproto(u8 protocol)
{
    switch (protocol) {
    case IPPROTO_ESP:
        return &esp6_protocol;
    case IPPROTO_AH:
        return &ah6_protocol;
    default:
        return &ipcomp6_protocol;
    }
}

constinit const xfrm_input_afinfo xfrm6_input_afinfo = {
    .family = AF_INET6,
    .ip_in_ip = 0,
    .callback = xfrm6_rcv_cb,
};

// Must run before xfrm_input. The offset is 24: 8 bytes of fixed fields and a 16-byte source
// address precede the destination.
void set_ipv6_views(sk_buff* skb, void* tunnel)
{
    XFRM_TUNNEL_SKB_CB(skb)->tunnel = tunnel;
    XFRM_SPI_SKB_CB(skb)->family = AF_INET6;
    XFRM_SPI_SKB_CB(skb)->daddr_offset = offsetof(ipv6hdr, daddr);
}

}  // namespace

int xfrm6_rcv_spi(sk_buff* skb, int nexthdr, be32 spi, void* tunnel)
{
    set_ipv6_views(skb, tunnel);
    return xfrm_input(skb, nexthdr, spi, 0);
}
EXPORT_SYMBOL(xfrm6_rcv_spi);

int xfrm6_rcv_tnl(sk_buff* skb, void* tunnel)
{
    // nhoff locates the byte that named this header, even behind extension headers. Without any it
    // is 6, the next-header field of the fixed header.
    return xfrm6_rcv_spi(skb, skb_network_header(skb)[IP6CB(skb)->nhoff], be32{}, tunnel);
}
EXPORT_SYMBOL(xfrm6_rcv_tnl);

int xfrm6_rcv(sk_buff* skb) { return xfrm6_rcv_tnl(skb, nullptr); }
EXPORT_SYMBOL(xfrm6_rcv);

// Either a handler takes the packet or it is freed here, so the caller must not touch it
// afterwards. The chain walk needs an RCU read-side section.
int xfrm6_rcv_encap(sk_buff* skb, int nexthdr, be32 spi, int encap_type)
{
    set_ipv6_views(skb, nullptr);
    // The range is checked before narrowing: 306 cast to u8 would become 50, which is ESP.
    xfrm6_protocol** head = nexthdr >= 0 && nexthdr <= 255 ? proto_handlers(u8(nexthdr)) : nullptr;
    if (head) {
        // A route already attached is kept; otherwise an input lookup is made from the packet's
        // own header and device.
        if (!skb_dst(skb)) {
            const ipv6hdr* ip6h = ipv6_hdr(skb);
            flowi6 fl6{};
            fl6.flowi6_iif = skb->dev->ifindex;
            fl6.flowi6_mark = skb->mark;
            fl6.flowi6_proto = ip6h->nexthdr;
            fl6.daddr = ip6h->daddr;
            fl6.saddr = ip6h->saddr;
            fl6.flowlabel = ip6_flowinfo(ip6h);
            dst_entry* dst = ip6_route_input_lookup(dev_net(skb->dev), skb->dev, &fl6, skb, RT6_LOOKUP_F_HAS_SADDR);
            // An error route drops the packet silently, without the ICMPv6 error sent below.
            if (dst->route_error) {
                dst_release(dst);
                kfree_skb(skb);
                return 0;
            }
            // The packet takes over the lookup's reference, so there is no release here.
            skb_dst_set(skb, dst);
        }
        for (xfrm6_protocol* h = rcu_dereference(*head); h; h = rcu_dereference(h->next)) {
            const int ret = h->receive_with_spi(skb, nexthdr, spi, encap_type);
            if (ret != -EINVAL)
                return ret;
        }
    }
    // Reached both for a protocol without a chain and when every handler has declined.
    icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);
    kfree_skb(skb);
    return 0;
}
EXPORT_SYMBOL(xfrm6_rcv_encap);

// A return of 1 leaves the datagram to ordinary UDP delivery, as when the socket has no
// encapsulation type or the UDP header is incomplete.
int xfrm6_udp_encap_rcv(sock* sk, sk_buff* skb)
{
    // An IPv4 datagram on a dual-stack socket keeps the IPv4 rules.
    if (skb->protocol == cpu_to_be16(ETH_P_IP))
        return xfrm4_udp_encap_rcv(sk, skb);
    // Read once, so a concurrent socket option change cannot give one packet two different types.
    const u8 encap_type = READ_ONCE(udp_sk(sk)->encap_type);
    if (!encap_type)
        return 1;
    if (skb->len < sizeof(udphdr))
        return 1;
    unsigned strip;
    // A negative result means ESP to decapsulate, and only then is strip used. Any other result is
    // already the final answer.
    const int parsed = xfrm_udp_encap_parse(skb, encap_type, &strip);
    if (parsed >= 0)
        return parsed;
    ipv6hdr* ip6h = ipv6_hdr(skb);
    // The length must shrink with the data: a payload of 108 with 8 bytes stripped becomes 100.
    ip6h->payload_len = cpu_to_be16(u16(be16_to_cpu(ip6h->payload_len) - strip));
    if (skb->len < sizeof(ipv6hdr) + strip) {
        kfree_skb(skb);
        return 0;
    }
    skb_pull(skb, strip);
    // After the pull, data starts at the ESP header, and the transport header must point there too
    // before the ESP handlers run.
    skb_reset_transport_header(skb);
    return xfrm6_rcv_encap(skb, IPPROTO_ESP, be32{}, encap_type);
}

int xfrm6_protocol_register(xfrm6_protocol* handler, unsigned char protocol)
{
    xfrm6_protocol** head = proto_handlers(protocol);
    if (!head)
        return -EINVAL;
    // The hook into IPv6 is passed as a callback because only the first handler of an empty chain
    // needs it.
    return xfrm_chain_register(
        head, &xfrm6_handlers_mutex, handler, [=] { return inet6_add_protocol(netproto(protocol), protocol); },
        __func__);
}
EXPORT_SYMBOL(xfrm6_protocol_register);

// May sleep, since it waits for receivers still walking the chain. The callback unhooks the
// protocol from IPv6 once the chain is empty.
int xfrm6_protocol_deregister(xfrm6_protocol* handler, unsigned char protocol)
{
    xfrm6_protocol** head = proto_handlers(protocol);
    if (!head)
        return -EINVAL;
    return xfrm_chain_deregister(
        head, &xfrm6_handlers_mutex, handler, [=] { return inet6_del_protocol(netproto(protocol), protocol); },
        __func__);
}
EXPORT_SYMBOL(xfrm6_protocol_deregister);

int xfrm6_protocol_init() { return xfrm_input_register_afinfo(&xfrm6_input_afinfo); }

void xfrm6_protocol_fini() { xfrm_input_unregister_afinfo(&xfrm6_input_afinfo); }

}  // namespace orvek
