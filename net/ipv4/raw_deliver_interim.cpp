// TODO(interim): raw sockets are in no table until raw sockets exist, so
// none is offered a received packet or an ICMP error, and a packet queued
// on one (a router-alert socket) is consumed without being kept.
#include <orvek/raw.h>

namespace orvek {

int raw_local_deliver(sk_buff*, int) { return 0; }

void raw_icmp_error(sk_buff*, int, u32) {}

int raw_rcv(struct sock*, sk_buff* skb)
{
    consume_skb(skb);
    return 0;
}

}  // namespace orvek
