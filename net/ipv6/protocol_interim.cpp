// The IPv6 offload table: 256 slots indexed by next-header value, changed
// only by compare-and-exchange and read under RCU.
//
// TODO(interim): the IPv6 layer owns this table beside its protocol table
// and its receive path reads it; until that layer exists the table only
// holds what IPv4-side code registers for IPv6 (the GRE offload).
#include <orvek/atomic.h>
#include <orvek/ip.h>
#include <orvek/ipv6.h>

namespace orvek {

const net_offload* inet6_offloads[256];

int inet6_add_offload(const net_offload* prot, unsigned char protocol)
{
    const net_offload* expected = nullptr;
    return try_cmpxchg(&inet6_offloads[protocol], &expected, prot) ? 0 : -1;
}

int inet6_del_offload(const net_offload* prot, unsigned char protocol)
{
    const net_offload* expected = prot;
    bool removed = try_cmpxchg(&inet6_offloads[protocol], &expected, static_cast<const net_offload*>(nullptr));
    // Readers that loaded the slot finish before the caller may free it.
    synchronize_net();
    return removed ? 0 : -1;
}

}  // namespace orvek
