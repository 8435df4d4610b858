// Address text parsing, the network message rate limit and incremental
// Internet checksum updates shared by the network core and its users.
#pragma once

#include <orvek/byteorder.h>
#include <orvek/compiler.h>
#include <orvek/ratelimit.h>
#include <orvek/types.h>

namespace orvek {

struct net;
struct sk_buff;
struct sockaddr;
struct sockaddr_storage;

ORVEK_C_BEGIN
// Dotted IPv4 text to an address in network order, unchecked.
be32 in_aton(const char* str);
// IPv4 and IPv6 text to bytes: srclen -1 reads up to the terminating zero;
// delim ends the text (-1: any character the address cannot hold does);
// *end, when asked for, points where parsing stopped. 1 on success with
// dst written, 0 on failure with dst untouched.
int in4_pton(const char* src, int srclen, u8* dst, int delim, const char** end);
int in6_pton(const char* src, int srclen, u8* dst, int delim, const char** end);
// An address (IPv4, IPv6 with an optional "%scope" of a link-local
// address, or either for family 0) and an optional port to a socket
// address: 0 or -EINVAL.
int inet_pton_with_scope(struct net* net, u16 af, const char* src, const char* port, sockaddr_storage* addr);
bool inet_addr_is_any(const sockaddr* addr);

// The limiter of network log messages (its interval and burst are the
// message_cost and message_burst settings).
extern ratelimit net_ratelimit_state;
// Whether a network message may be logged now (10 per 5 seconds).
int net_ratelimit();

// Update a transport checksum field after a value it covers changed; a
// pseudo-header value also moves the pseudo-header sum of a partial
// checksum and, for IPv4, the full sum of a complete one.
void inet_proto_csum_replace4(be16* sum, sk_buff* skb, be32 from, be32 to, bool pseudohdr);
void inet_proto_csum_replace16(be16* sum, sk_buff* skb, const be32* from, const be32* to, bool pseudohdr);
void inet_proto_csum_replace_by_diff(be16* sum, sk_buff* skb, u32 diff, bool pseudohdr, bool ipv6);
ORVEK_C_END
// The same for a 16-bit value (a port), as the 32-bit word 0:value.
inline void inet_proto_csum_replace2(be16* sum, sk_buff* skb, be16 from, be16 to, bool pseudohdr)
{
    inet_proto_csum_replace4(sum, skb, cpu_to_be32(be16_to_cpu(from)), cpu_to_be32(be16_to_cpu(to)), pseudohdr);
}

}  // namespace orvek
