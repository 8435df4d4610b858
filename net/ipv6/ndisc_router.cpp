// Router discovery and redirects: router solicitations and redirects sent.
//
// TODO(interim): not built yet; until it is, no router solicitation or redirect is sent.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ndisc.h>
#include <orvek/skbuff.h>

namespace orvek {

void ndisc_send_rs(net_device* dev, const in6_addr* saddr, const in6_addr* daddr) {}

void ndisc_send_redirect(sk_buff* skb, const in6_addr* target) {}

}  // namespace orvek
