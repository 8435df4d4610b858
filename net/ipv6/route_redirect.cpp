// Redirects from the current router.
//
// TODO(interim): not built yet; until it is, redirects change nothing.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>

namespace orvek {

void ip6_redirect(sk_buff* skb, struct net* net, int oif, u32 mark, kuid_t uid) {}

void ip6_sk_redirect(sk_buff* skb, struct sock* sk) {}

void ip6_redirect_no_header(sk_buff* skb, struct net* net, int oif) {}

}  // namespace orvek
