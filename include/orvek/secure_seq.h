// Keyed hashes that make TCP initial sequence numbers, timestamp offsets and
// the start of the ephemeral-port search unpredictable from outside while
// staying stable for one connection's addresses. Two secret SipHash keys,
// drawn from the random generator on first use and never changed, one for
// sequence numbers and port offsets, one for timestamp offsets.
//
// Addresses and ports are taken in network byte order as stored in headers;
// IPv6 addresses are four 32-bit words. Callable from any context.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct net;

ORVEK_C_BEGIN
// Initial sequence numbers: the keyed hash of the addresses and ports plus
// the real-time clock in units of 64 ns.
u32 secure_tcp_seq(be32 saddr, be32 daddr, be16 sport, be16 dport);
u32 secure_tcpv6_seq(const be32* saddr, const be32* daddr, be16 sport, be16 dport);
// Timestamp offsets: 0 unless the namespace's TCP timestamps setting is 1.
u32 secure_tcp_ts_off(const net* net, be32 saddr, be32 daddr);
u32 secure_tcpv6_ts_off(const net* net, const be32* saddr, const be32* daddr);
// Where the ephemeral-port search starts for one destination; the same
// within each 10-second window of the tick counter.
u64 secure_ipv4_port_ephemeral(be32 saddr, be32 daddr, be16 dport);
u64 secure_ipv6_port_ephemeral(const be32* saddr, const be32* daddr, be16 dport);
ORVEK_C_END

}  // namespace orvek
