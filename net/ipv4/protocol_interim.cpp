// TODO(interim): the transport offload table of the IPv4 layer, the least
// the IPv4 offload dispatch needs until the IPv4 layer's protocol tables
// exist.
#include <orvek/ip.h>

namespace orvek {

const net_offload* inet_offloads[256];

int inet_add_offload(const net_offload* prot, unsigned char protocol)
{
    const net_offload* expected = nullptr;
    return __atomic_compare_exchange_n(&inet_offloads[protocol], &expected, prot, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST)
               ? 0
               : -1;
}

int inet_del_offload(const net_offload* prot, unsigned char protocol)
{
    const net_offload* expected = prot;
    bool ok = __atomic_compare_exchange_n(&inet_offloads[protocol], &expected, static_cast<const net_offload*>(nullptr),
                                          false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    synchronize_net();
    return ok ? 0 : -1;
}

}  // namespace orvek
