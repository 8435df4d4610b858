// Redirects from the current router.
//
// TODO(interim): not built yet; until it is, redirects change nothing.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>

#include "ip6_route_internal.h"

namespace orvek {

void rt6_do_redirect(dst_entry* dst, sock* sk, sk_buff* skb) {}

void ip6_redirect(sk_buff* skb, struct net* net, int oif, u32 mark, kuid_t uid) {}

void ip6_sk_redirect(sk_buff* skb, struct sock* sk) {}

void ip6_redirect_no_header(sk_buff* skb, struct net* net, int oif) {}

}  // namespace orvek
