// The end of IPv6 transport-mode decapsulation (the header names the
// payload again and the packet goes back through pre-routing and, from the
// reinjection work item, to the receive finish as if just received), and
// the address-matched states that take a home-address or routing header.
#include <orvek/checksum.h>
#include <orvek/export.h>
#include <orvek/ipv6.h>
#include <orvek/netfilter.h>
#include <orvek/skbuff.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/xfrm.h>

namespace orvek {

namespace {

int xfrm6_transport_finish2(struct net*, sock*, sk_buff* skb)
{
    if (xfrm_trans_queue(skb, ip6_rcv_finish)) {
        kfree_skb(skb);
        return 1;
    }
    return 0;
}

}  // namespace

int xfrm6_transport_finish(sk_buff* skb, int)
{
    const unsigned nhlen = unsigned(skb->data - skb_network_header(skb));
    skb_network_header(skb)[IP6CB(skb)->nhoff] = XFRM_MODE_SKB_CB(skb)->protocol;
    skb_push(skb, nhlen);
    ipv6_hdr(skb)->payload_len = cpu_to_be16(u16(skb->len - sizeof(ipv6hdr)));
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_partial(skb->data, int(nhlen), skb->csum);
    if (xfrm_gro_transport_finish(skb))
        return 0;
    NF_HOOK(NFPROTO_IPV6, NF_INET_PRE_ROUTING, dev_net(skb->dev), nullptr, skb, skb->dev, nullptr,
            xfrm6_transport_finish2);
    return 0;
}

// Runs in the receive soft interrupt, with bottom halves disabled: on this
// single-processor build that is the state lock of the checks and updates.
int xfrm6_input_addr(sk_buff* skb, xfrm_address_t* daddr, xfrm_address_t* saddr, u8 proto)
{
    struct net* net = dev_net(skb->dev);
    sec_path* sp = secpath_set(skb);
    if (!sp || sp->depth == XFRM_MAX_DEPTH)
        return -1;
    const xfrm_address_t any{};
    for (int i = 0; i < 3; i++) {
        const xfrm_address_t* dst = i < 2 ? daddr : &any;
        const xfrm_address_t* src = i == 0 ? saddr : &any;
        xfrm_state* x = xfrm_state_lookup_byaddr(net, skb->mark, dst, src, proto, AF_INET6);
        if (!x)
            continue;
        // Beyond the exact pair only a state that asked for wildcard
        // reception is used.
        bool taken = false;
        if ((i == 0 || (x->props.flags & XFRM_STATE_WILDRECV)) && x->walk.state == XFRM_STATE_VALID &&
            !xfrm_state_check_expire(x))
            taken = x->type->input(x, skb) > 0;
        if (!taken) {
            xfrm_state_put(x);
            continue;
        }
        sp->states[sp->depth++] = x;
        x->usage.bytes += skb->len;
        x->usage.packets++;
        return 1;
    }
    return -1;
}
EXPORT_SYMBOL(xfrm6_input_addr);

}  // namespace orvek
