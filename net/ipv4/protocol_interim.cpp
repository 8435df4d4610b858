// TODO(interim): the transport offload table of the IPv4 layer, the least
// the IPv4 offload dispatch needs until the IPv4 layer's protocol tables
// exist.
#include <orvek/atomic.h>
#include <orvek/ip.h>

namespace orvek {

const net_offload* inet_offloads[256];

int inet_add_offload(const net_offload* prot, unsigned char protocol)
{
    const net_offload* expected = nullptr;
    return try_cmpxchg(&inet_offloads[protocol], &expected, prot) ? 0 : -1;
}

int inet_del_offload(const net_offload* prot, unsigned char protocol)
{
    const net_offload* expected = prot;
    bool ok = try_cmpxchg(&inet_offloads[protocol], &expected, static_cast<const net_offload*>(nullptr));
    synchronize_net();
    return ok ? 0 : -1;
}

}  // namespace orvek
