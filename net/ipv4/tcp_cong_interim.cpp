// Congestion-control algorithms by name.
//
// TODO(interim): no congestion-control algorithm is registered until TCP
// exists, so every name is unknown.
#include <orvek/tcp.h>

namespace orvek {

u32 tcp_ca_get_key_by_name(struct net*, const char*, bool* ecn_ca)
{
    *ecn_ca = false;
    return TCP_CA_UNSPEC;
}

}  // namespace orvek
