// The IPv6 protocol and offload tables: 256 slots each, indexed by
// next-header value, changed only by compare-and-exchange and read under
// RCU.
//
// TODO(interim): the receive table is not built yet: inet6_add_protocol
// refuses every record (-1) and the table stays empty. The offload table
// holds only what IPv4-side code registers for IPv6 (the GRE offload), and
// no IPv6 receive path reads it.
#include <orvek/atomic.h>
#include <orvek/ip.h>
#include <orvek/ipv6.h>

namespace orvek {

const inet6_protocol* inet6_protos[256];
const net_offload* inet6_offloads[256];

int inet6_add_protocol(const inet6_protocol* prot, unsigned char protocol) { return -1; }

int inet6_del_protocol(const inet6_protocol* prot, unsigned char protocol)
{
    synchronize_net();
    return -1;
}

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
