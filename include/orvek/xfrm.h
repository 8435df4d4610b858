// IPsec policy lookups as the routing layers see them.
//
// TODO(interim): no IPsec policies exist yet; the lookup hands the route
// back unchanged (in ICMP mode it fails with -ENOENT, as without a policy)
// and every policy check passes.
#pragma once

#include <orvek/compiler.h>
#include <orvek/sockptr.h>
#include <orvek/types.h>

namespace orvek {

struct net;
struct dst_entry;
struct sock;
struct sk_buff;
struct ipv4_flow;

// Flags of xfrm_lookup_with_ifid.
constexpr int XFRM_LOOKUP_ICMP = 0x1;
constexpr int XFRM_LOOKUP_QUEUE = 0x2;
constexpr int XFRM_LOOKUP_KEEP_DST_REF = 0x4;

ORVEK_C_BEGIN
// The route to use for a flow of family `family` (the transformed bundle,
// the given route, or an error pointer). The given route's reference passes
// to the result.
dst_entry* xfrm_lookup_with_ifid(struct net* net, dst_entry* dst_orig, const void* fl, u16 family,
                                 const sock* sk, int flags, u32 if_id);
// The IPv4 flow of a packet from its header at the network-header position
// and its ports (ICMP: type and code), exchanged when reverse is set: 0, or
// -EINVAL for a header that is not whole in the buffer.
int __xfrm_decode_session(struct net* net, struct sk_buff* skb, struct ipv4_flow* fl, u16 family, int reverse);
// A socket's per-socket IPsec policy (the IPv4 options 16 and 17): 0 or a
// negative error.
int xfrm_user_policy(sock* sk, int optname, sockptr_t optval, int optlen);
// The per-socket policies of a socket: freed when it is destroyed, copied
// into the control socket that answers for it (0 or -ENOMEM).
void xfrm_sk_free_policy(sock* sk);
int xfrm_sk_clone_policy(sock* sk, const sock* osk);
// The receiver of UDP-encapsulated IPsec datagrams (UDP_ENCAP 0 to 2): 0
// when consumed, a positive value to go on as plain UDP, or a negative
// protocol number to deliver the buffer again as.
int xfrm4_udp_encap_rcv(sock* sk, sk_buff* skb);
// The inbound policy check of a socketless IPv6 packet: true to accept.
bool xfrm6_policy_check_in(struct net* net, sk_buff* skb);
// The forward-direction policy check of an IPv6 packet being forwarded:
// true to accept.
bool xfrm6_policy_check_fwd(struct net* net, sk_buff* skb);
// The route of a forwarded IPv6 packet through the namespace's outbound
// policies (the packet's route may be replaced): true to go on.
bool xfrm6_route_forward(sk_buff* skb);
// The IPv6 glue of the IPsec layer, started and stopped with IPv6 routing:
// 0 or a negative error.
int xfrm6_init();
void xfrm6_fini();
ORVEK_C_END

}  // namespace orvek
