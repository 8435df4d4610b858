// IPv6 fragment reassembly on the generic fragment engine, with its expiry and the ip6frag sysctls.
//
// TODO(interim): not built yet; until it is, fragments are not reassembled: each is dropped, and
// start-up registers nothing.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>
#include <orvek/timer.h>

namespace orvek {

int ipv6_frag_rcv(sk_buff* skb)
{
    kfree_skb(skb);
    return -1;
}

void ip6_frag_expire(timer* t) {}

int ipv6_frag_init()
{
    return -EAFNOSUPPORT;
}

void ipv6_frag_exit() {}

}  // namespace orvek
