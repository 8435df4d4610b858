// The address and port rules that connection and datagram sockets share:
// bound-address collisions, the ephemeral port range of a namespace and of
// a socket, the reserved ports, and the reuse-port and BPF socket-lookup
// steps of a receive lookup.
#pragma once

#include <orvek/compiler.h>
#include <orvek/sock.h>
#include <orvek/types.h>

namespace orvek {

// The flow hash a lookup hands to a reuse-port group.
using inet_ehashfn_t = u32(const net* net, be32 laddr, u16 lport, be32 faddr, be16 fport);

ORVEK_C_BEGIN
// Whether two bound addresses collide; with match_wildcard a 0.0.0.0 side
// matches any address.
bool inet_rcv_saddr_equal(const struct sock* sk, const struct sock* sk2, bool match_wildcard);
bool inet_rcv_saddr_any(const struct sock* sk);
// The namespace's ephemeral range, read consistently.
void inet_get_local_port_range(const net* net, int* low, int* high);
// That range narrowed by the socket's own bounds where they lie inside it.
void inet_sk_get_local_port_range(const struct sock* sk, int* low, int* high);
// Whether port is in the namespace's map of ports never chosen automatically.
bool inet_is_local_reserved_port(const net* net, unsigned short port);
// The member of sk's reuse-port group its selector picks for the flow, or
// null when sk has no SO_REUSEPORT or the group picks none.
struct sock* inet_lookup_reuseport(const net* net, struct sock* sk, sk_buff* skb, int doff, be32 saddr, be16 sport,
                                   be32 daddr, unsigned short hnum, inet_ehashfn_t* ehashfn);
// The socket a BPF socket-lookup program selects, null, or an error pointer.
struct sock* inet_lookup_run_sk_lookup(const net* net, int protocol, sk_buff* skb, int doff, be32 saddr, be16 sport,
                                       be32 daddr, u16 hnum, int dif, inet_ehashfn_t* ehashfn);
ORVEK_C_END

}  // namespace orvek
