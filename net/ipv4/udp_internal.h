// Helpers the UDP and UDP-Lite files share: the per-buffer control block,
// the pseudo-header sums and the checksum states of received datagrams.
#pragma once

#include <orvek/checksum.h>
#include <orvek/errno.h>
#include <orvek/in_abi.h>
#include <orvek/ip.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/udp.h>
#include <orvek/udp6.h>

#include "../udp_steps.h"

namespace orvek {

// The complemented, folded checksum of a datagram whose data sum is sum,
// as the 16-bit value stored in the header (0 sent as 0xFFFF when mangle).
inline u16 udp_wire_csum(be32 saddr, be32 daddr, unsigned int len, u8 proto, __wsum sum)
{
    u16 v = csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
    return v;
}

// Whether a socket takes a broadcast or multicast datagram
// (rmt_addr:rmt_port -> loc_addr:loc_port, port hnum in host order)
// arriving on dif (and the L3 slave sdif).
bool udp_v4_mcast_match(const net* net, struct sock* sk, unsigned short hnum, be16 loc_port, be32 loc_addr,
                        be16 rmt_port, be32 rmt_addr, int dif, int sdif);

// The encapsulation switch's IPv6 twin.
inline bool udpv6_encap_needed() { return static_key_enabled(&udpv6_encap_needed_key); }

}  // namespace orvek
