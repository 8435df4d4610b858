// Raw IPv4 sockets as the IPv4 receive path sees them.
#pragma once

#include <orvek/compiler.h>
#include <orvek/skbuff.h>

namespace orvek {

ORVEK_C_BEGIN
// Offers the packet to the raw sockets bound to protocol; non-zero when one
// of them took a copy. The packet stays the caller's.
int raw_local_deliver(sk_buff* skb, int protocol);
// Queues a packet on a raw socket, consuming it.
int raw_rcv(struct sock* sk, sk_buff* skb);
// Reports an ICMP error (skb's data at the quoted IPv4 header) to the raw
// sockets of the quoted protocol.
void raw_icmp_error(sk_buff* skb, int protocol, u32 info);
ORVEK_C_END

}  // namespace orvek
