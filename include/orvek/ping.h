// Ping sockets as ICMP's receive side sees them.
#pragma once

#include <orvek/compiler.h>
#include <orvek/skbuff.h>

namespace orvek {

ORVEK_C_BEGIN
// An Echo Reply (or Extended Echo Reply), data just behind its ICMP header:
// queued on the ping socket of its identifier; a drop reason, 0 when taken.
skb_drop_reason ping_rcv(sk_buff* skb);
// An ICMP error quoting an Echo Request this host sent (skb's data at the
// quoted IPv4 header of offset bytes), for the socket that sent it.
void ping_err(sk_buff* skb, int offset, u32 info);
ORVEK_C_END

}  // namespace orvek
