// The IPv4 layer's private calls and helpers, shared by its receive,
// output, fragmentation, corking and forwarding files.
#pragma once

#include <orvek/dst.h>
#include <orvek/ip.h>
#include <orvek/net_namespace.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>

namespace orvek {

// Header validation of a received packet: the packet ready for routing,
// or null (freed with the reason of the first failed check).
sk_buff* ip_rcv_core(sk_buff* skb, struct net* net);
// Early demux, the input route, realms, options and the L2-multicast rule:
// NET_RX_SUCCESS, or NET_RX_DROP with the packet freed.
int ip_rcv_finish_core(struct net* net, sk_buff* skb, net_device* dev, const sk_buff* hint);

// A private descriptor when the caller's is shared (the caller's reference
// is released either way); null when the clone fails.
inline sk_buff* ip_share_check(sk_buff* skb, gfp_t gfp)
{
    if (skb_shared(skb)) {
        sk_buff* nskb = skb_clone(skb, gfp);
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        skb = nskb;
    }
    return skb;
}

// Takes a buffer off the list it is on and leaves its links empty.
inline void ip_skb_unlink(sk_buff* skb)
{
    list_del(&skb->list);
    skb->next = nullptr;
}

// A route a packet may be routed by: present and not metadata-only.
inline bool ip_skb_valid_dst(const sk_buff* skb)
{
    const dst_entry* dst = skb_dst(skb);
    return dst && !(dst->dst_flags & DST_FLAG_METADATA);
}

inline int ip_dst_input(sk_buff* skb) { return skb_dst(skb)->input_fn(skb); }

// A socket assigned ahead of routing, which must survive the orphaning.
inline bool ip_skb_sk_is_prefetched(const sk_buff* skb) { return skb->destructor == sock_pfree; }

// The inbound (forward = false) or forward IPsec policy check of a
// socketless packet. TODO(interim): no IPsec policy or secure path exists
// in this system yet, so every packet passes.
inline bool ip_xfrm_policy_check(struct net*, sk_buff*, bool) { return true; }

// Releases the packet's connection-tracking entry. No tracker counts
// entries in this system, so clearing the slot is the release.
inline void ip_nf_reset_ct(sk_buff* skb) { skb->ct_ref = 0; }

inline unsigned int ip_network_header_len(const sk_buff* skb)
{
    return unsigned(skb->transport_header - skb->network_header);
}

}  // namespace orvek
